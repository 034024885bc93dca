#pragma once
// Whole-file replacement for files that must never be seen half-written, such as the settings file.

#include <filesystem>
#include <string_view>

namespace tarnwick::platform {

/// The line end of the platform's own text files.
#ifdef _WIN32
inline constexpr std::string_view TEXT_LINE_END = "\r\n";
#else
inline constexpr std::string_view TEXT_LINE_END = "\n";
#endif

/// Replaces the file at `path` with `contents` in one rename: the bytes go to a new temporary file
/// in the same folder, reach the disk, and only then take the old file's place. A reader sees the
/// old content or the new, never a mix; a crash or a full disk leaves the old file as it was. The
/// new file keeps the old one's permissions (a new one gets the usual ones for a new file); a
/// symbolic link at `path` is followed, so that its target is replaced and the link stays.
/// Throws std::filesystem::filesystem_error naming `path` and the system's error; no temporary
/// file is left behind then.
void replaceFileContents(const std::filesystem::path& path, std::string_view contents);

}  // namespace tarnwick::platform
