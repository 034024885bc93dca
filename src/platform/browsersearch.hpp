#pragma once
// Where the browsers that can show the UI as an app window are installed, and where their profile
// of ours lives.

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

/// The installed browsers for window mode `mode`, best first: Chrome or Chromium for "chrome";
/// Microsoft Edge, then Chrome or Chromium for "chrome-app". Empty when none is installed.
std::vector<std::filesystem::path> installedBrowsers(std::string_view mode);

/// A browser profile folder of our own, so that the user's normal browser profile is never
/// touched (nor locked) by the UI window. The browser creates it when missing.
std::filesystem::path browserProfileFolder();

}  // namespace tarnwick::platform
