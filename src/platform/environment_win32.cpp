#include <windows.h>

#include <string>

#include "environment.hpp"

namespace tarnwick::platform {

std::optional<std::filesystem::path> environmentPath(const char* name) {
    const std::wstring wideName(name, name + std::char_traits<char>::length(name));
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size <= 1) {
        return std::nullopt;  // not set, or empty
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    value.resize(length);
    return std::filesystem::path(value);
}

}  // namespace tarnwick::platform
