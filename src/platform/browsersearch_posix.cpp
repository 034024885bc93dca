#include <pwd.h>
#include <unistd.h>

#include <array>

#include "browsersearch.hpp"
#include "environment.hpp"
#include "process.hpp"

namespace tarnwick::platform {
namespace {

constexpr std::array<std::string_view, 4> CHROME_NAMES{"google-chrome", "google-chrome-stable",
                                                       "chromium", "chromium-browser"};
constexpr std::array<std::string_view, 1> EDGE_NAMES{"microsoft-edge"};

void addFound(std::vector<std::filesystem::path>& found, std::string_view name) {
    if (auto path = findExecutable(std::filesystem::path(name))) {
        found.push_back(std::move(*path));
    }
}

}  // namespace

std::vector<std::filesystem::path> installedBrowsers(std::string_view mode) {
    std::vector<std::filesystem::path> found;
    if (mode == "chrome-app") {
        for (const auto name : EDGE_NAMES) {
            addFound(found, name);
        }
    }
    for (const auto name : CHROME_NAMES) {
        addFound(found, name);
    }
    return found;
}

std::filesystem::path browserProfileFolder() {
    // The XDG cache folder: the profile is a cache of the window's state, nothing the user keeps.
    if (auto cache = environmentPath("XDG_CACHE_HOME"); cache && cache->is_absolute()) {
        return *cache / "tarnwick" / "browser-profile";
    }
    auto home = environmentPath("HOME");
    if (!home) {
        if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir) {
            home = std::filesystem::path(user->pw_dir);
        }
    }
    return (home ? *home : std::filesystem::temp_directory_path()) / ".cache" / "tarnwick" /
           "browser-profile";
}

}  // namespace tarnwick::platform
