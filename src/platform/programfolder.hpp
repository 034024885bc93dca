#pragma once
// Where the running program lives.

#include <filesystem>

namespace tarnwick::platform {

/// The absolute folder that holds the running executable, whatever the working directory is.
/// Throws std::system_error (std::filesystem::filesystem_error on POSIX) when the system cannot
/// tell.
std::filesystem::path programFolder();

}  // namespace tarnwick::platform
