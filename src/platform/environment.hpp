#pragma once
// Environment variables.

#include <filesystem>
#include <optional>

namespace tarnwick::platform {

/// The value of the environment variable `name` as a path (read as UTF-16 on Windows, so that
/// any user name works), or nothing when it is not set or empty.
std::optional<std::filesystem::path> environmentPath(const char* name);

}  // namespace tarnwick::platform
