#include <windows.h>

#include <string>
#include <utility>

#include "nativelibrary.hpp"

namespace tarnwick::platform {
namespace {

/// The system's text for `code` (from GetLastError), in UTF-8, without the trailing line end.
std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return "error " + std::to_string(code);
    }
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8 + " (error " + std::to_string(code) + ")";
}

}  // namespace

const char* const NativeLibrary::SUFFIX = ".dll";

NativeLibrary::NativeLibrary(const std::filesystem::path& path) : path_(path) {
    // Never the search path: a relative name could pick up a planted DLL from the working
    // directory. With an absolute path, the library's own folder and System32 serve its imports.
    if (!path.is_absolute()) {
        fail(NativeLibraryError::LOAD_FAILED, path_, nullptr, "the path is not absolute");
    }
    // The loader wants backslashes; a path written with slashes is made native first.
    handle_ = LoadLibraryExW(std::filesystem::path(path).make_preferred().c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (handle_ == nullptr) {
        fail(NativeLibraryError::LOAD_FAILED, path_, nullptr, systemMessage(GetLastError()));
    }
}

NativeLibrary::~NativeLibrary() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

NativeLibrary::NativeLibrary(NativeLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

NativeLibrary& NativeLibrary::operator=(NativeLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            FreeLibrary(static_cast<HMODULE>(handle_));
        }
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

NativeLibrary::RawFunction NativeLibrary::address(const char* name) const {
    if (handle_ == nullptr) {
        fail(NativeLibraryError::SYMBOL_MISSING, path_, name, "the library is not loaded");
    }
    const FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (symbol == nullptr) {
        fail(NativeLibraryError::SYMBOL_MISSING, path_, name, systemMessage(GetLastError()));
    }
    return reinterpret_cast<RawFunction>(symbol);
}

}  // namespace tarnwick::platform
