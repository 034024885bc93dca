#pragma once
// The package's version.

#include <string_view>

namespace mallorin {

/// The version of the package.
inline constexpr std::string_view version = "0.11.0";

}  // namespace mallorin
