#pragma once
// The operating system's name as the platform reports it.

#include <string>

namespace mallorin::detail {

/// "Windows", "Linux", "Darwin", ...; empty when the platform does not tell.
std::string readSystemName();

}  // namespace mallorin::detail
