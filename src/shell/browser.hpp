#pragma once
// The browser launcher: opens a page as a small app window of Chrome, Chromium or Edge, with a
// profile of our own. Portable; the search for installed browsers and the process handling are in
// the platform layer.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace tarnwick::shell {

/// A window that could not be opened. what() is one line for the user, without the error code's
/// own text appended.
class BrowserError : public std::system_error {
public:
    BrowserError(std::error_code code, std::string message);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;  ///< the whole line
};

/// How long a browser just started is watched: one that ends with a non-zero status within this
/// time has opened no window (Chromium without a display ends with 1 after about 0.4 s).
constexpr std::chrono::milliseconds EARLY_EXIT_WAIT{1000};

/// The environment variable that names the browser to start, instead of searching for one.
constexpr const char* BROWSER_VARIABLE = "TARNWICK_BROWSER";

/// The command-line arguments that open `url` as an app window of `size` (width, height), using
/// the profile folder `profile`.
std::vector<std::string> browserArguments(const std::string& url, std::pair<int, int> size,
                                          const std::filesystem::path& profile);

/// Starts the browser for window mode `mode` ("chrome" or "chrome-app") on `url`: the program
/// named by TARNWICK_BROWSER when set, else the first installed browser of that mode. Waits up to
/// EARLY_EXIT_WAIT for an early end. Returns the browser process: still running, or ended with
/// status 0 (it handed the window to a browser already running). Throws BrowserError when no
/// browser is found, it cannot be started, or it ends early with another status.
platform::Process openWindow(const std::string& url, std::string_view mode,
                             std::pair<int, int> size);

}  // namespace tarnwick::shell
