#include "browser.hpp"

#include "platform/browsersearch.hpp"
#include "platform/environment.hpp"

namespace tarnwick::shell {
namespace {

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

/// The program to start for `mode`.
std::filesystem::path chooseBrowser(std::string_view mode) {
    if (const auto named = platform::environmentPath(BROWSER_VARIABLE)) {
        if (auto found = platform::findExecutable(*named)) {
            return *found;
        }
        throw BrowserError(
            std::make_error_code(std::errc::no_such_file_or_directory),
            "The browser " + utf8(*named) + " named by " + BROWSER_VARIABLE + " was not found");
    }
    const auto installed = platform::installedBrowsers(mode);
    if (installed.empty()) {
        throw BrowserError(std::make_error_code(std::errc::no_such_file_or_directory),
                           mode == "chrome-app"
                               ? "No Microsoft Edge, Chrome or Chromium browser found"
                               : "No Chrome or Chromium browser found");
    }
    return installed.front();
}

}  // namespace

BrowserError::BrowserError(std::error_code code, std::string message)
    : std::system_error(code, message), message_(std::move(message)) {}

std::vector<std::string> browserArguments(const std::string& url, std::pair<int, int> size,
                                          const std::filesystem::path& profile) {
    return {
        "--app=" + url,
        "--window-size=" + std::to_string(size.first) + "," + std::to_string(size.second),
        "--user-data-dir=" + utf8(profile),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-sync",
    };
}

platform::Process openWindow(const std::string& url, std::string_view mode,
                             std::pair<int, int> size) {
    const auto browser = chooseBrowser(mode);
    const auto arguments = browserArguments(url, size, platform::browserProfileFolder());
    auto process = [&] {
        try {
            return platform::Process::spawn(browser, arguments);
        } catch (const std::system_error& error) {
            throw BrowserError(error.code(), "Could not start the browser " + utf8(browser) + ": " +
                                                 error.code().message());
        }
    }();
    if (const auto ended = process.wait(EARLY_EXIT_WAIT);
        ended && (ended->signalled || ended->code != 0)) {
        const std::string how = ended->signalled
                                    ? "was ended by signal " + std::to_string(ended->code)
                                    : "exited with status " + std::to_string(ended->code);
        throw BrowserError(std::make_error_code(std::errc::no_child_process),
                           "The browser " + utf8(browser) + " " + how + " before opening a window");
    }
    return process;
}

}  // namespace tarnwick::shell
