#pragma once
// What the unit tests need from the system, written once for POSIX and Windows: a temporary
// folder of a test's own, environment variables changed for a while, symbolic links where the
// platform's library can make them, and paths to and from UTF-8.

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::testsupport {

/// `path` as UTF-8, on every platform (a Windows path is UTF-16 inside).
inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

/// The path that the UTF-8 text `text` names.
inline std::filesystem::path fromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

/// A new, empty folder in the system's temporary folder, removed with all it holds when the object
/// goes. Move-only.
class TempFolder {
public:
    /// Creates "<prefix>-<random>" in the temporary folder; throws when that is impossible.
    explicit TempFolder(std::string_view prefix) {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0;; ++attempt) {
            auto candidate = base / (std::string(prefix) + "-" + std::to_string(random()) +
                                     std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = std::move(candidate);
                return;
            }
            if (attempt == 100) {
                throw std::filesystem::filesystem_error(
                    "cannot make a temporary folder", candidate,
                    std::make_error_code(std::errc::file_exists));
            }
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;  ///< the folder; empty once moved from
};

/// Sets `name` to the UTF-8 text `value`, or removes it when there is none. On Windows both the
/// system's copy (which GetEnvironmentVariableW and child processes see) and the C runtime's
/// change; an empty value is set as empty in the system's copy and removes the C runtime's, which
/// cannot hold one.
inline void setEnvironment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const auto wide = [](std::string_view text) { return fromUtf8(text).wstring(); };
    const std::wstring wideName = wide(name);
    const std::wstring wideValue = value ? wide(*value) : std::wstring();
    ::_wputenv_s(wideName.c_str(), wideValue.c_str());
    ::SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr);
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

/// The value of `name` in UTF-8, or nothing when it is not set.
inline std::optional<std::string> environment(const char* name) {
#ifdef _WIN32
    const std::wstring wideName = fromUtf8(name).wstring();
    const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wideName.c_str(), value.data(), size));
    return utf8(std::filesystem::path(value));
#else
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
#endif
}

/// Changes an environment variable for one scope and puts the old value back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value)
        : name_(name), old_(environment(name)) {
        setEnvironment(name_, value);
    }
    ~ScopedEnvironment() { setEnvironment(name_, old_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;                ///< the variable
    std::optional<std::string> old_;  ///< its value before
};

/// Makes the symbolic link `link` to `target` (a folder link when `folder`). False when the
/// platform's library makes no links (mingw-w64's libstdc++ has none on Windows); any other
/// failure throws.
inline bool makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                        bool folder = false) {
    std::error_code error;
    if (folder) {
        std::filesystem::create_directory_symlink(target, link, error);
    } else {
        std::filesystem::create_symlink(target, link, error);
    }
    if (error == std::errc::function_not_supported) {
        return false;
    }
    if (error) {
        throw std::filesystem::filesystem_error("cannot make a symbolic link", target, link, error);
    }
    return true;
}

}  // namespace tarnwick::testsupport
