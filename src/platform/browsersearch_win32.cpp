#include <windows.h>

#include <array>
#include <optional>
#include <string>

#include "browsersearch.hpp"
#include "environment.hpp"

namespace tarnwick::platform {
namespace {

/// The default value of `App Paths\<exe>` under `root`, in the registry view `view`: where the
/// installer registered the program. Surrounding quotes are removed; nothing when not set.
std::optional<std::filesystem::path> appPath(HKEY root, REGSAM view, const wchar_t* exe) {
    const std::wstring key =
        std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD bytes = 0;
    // RRF_RT_REG_SZ also takes REG_EXPAND_SZ values, expanded.
    LSTATUS status =
        RegGetValueW(opened, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    std::wstring value;
    if (status == ERROR_SUCCESS && bytes > sizeof(wchar_t)) {
        value.resize(bytes / sizeof(wchar_t));
        status =
            RegGetValueW(opened, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
        value.resize(status == ERROR_SUCCESS ? bytes / sizeof(wchar_t) - 1 : 0);  // the final NUL
    }
    RegCloseKey(opened);
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
        value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

void addIfPresent(std::vector<std::filesystem::path>& found, const std::filesystem::path& path) {
    std::error_code error;
    if (!path.empty() && path.is_absolute() && std::filesystem::is_regular_file(path, error)) {
        for (const auto& known : found) {
            if (std::filesystem::equivalent(known, path, error)) {
                return;
            }
        }
        found.push_back(path);
    }
}

/// App Paths registrations of `exe`: the machine's first (both registry views), then the user's.
void addRegistered(std::vector<std::filesystem::path>& found, const wchar_t* exe) {
    for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            if (auto path = appPath(root, view, exe)) {
                addIfPresent(found, *path);
            }
        }
    }
}

/// `relative` under each of the folders named by `variables` that are set.
void addUnder(std::vector<std::filesystem::path>& found,
              std::initializer_list<const char*> variables, const wchar_t* relative) {
    for (const char* variable : variables) {
        if (auto folder = environmentPath(variable)) {
            addIfPresent(found, *folder / relative);
        }
    }
}

void addChrome(std::vector<std::filesystem::path>& found) {
    addRegistered(found, L"chrome.exe");
    addUnder(found, {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"},
             L"Google\\Chrome\\Application\\chrome.exe");
}

void addEdge(std::vector<std::filesystem::path>& found) {
    addRegistered(found, L"msedge.exe");
    addUnder(found, {"ProgramFiles(x86)", "ProgramFiles"},
             L"Microsoft\\Edge\\Application\\msedge.exe");
}

}  // namespace

std::vector<std::filesystem::path> installedBrowsers(std::string_view mode) {
    std::vector<std::filesystem::path> found;
    if (mode == "chrome-app") {
        addEdge(found);
    }
    addChrome(found);
    return found;
}

std::filesystem::path browserProfileFolder() {
    auto local = environmentPath("LOCALAPPDATA");
    if (!local) {
        if (auto profile = environmentPath("USERPROFILE")) {
            local = *profile / L"AppData" / L"Local";
        }
    }
    return (local ? *local : std::filesystem::temp_directory_path()) / L"Ambrin" /
           L"browser-profile";
}

}  // namespace tarnwick::platform
