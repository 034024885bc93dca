#include <dlfcn.h>

#include <utility>

#include "nativelibrary.hpp"

namespace tarnwick::platform {
namespace {

/// The loader's message for the last failure on this thread (dlerror is per thread).
std::string loaderMessage() {
    const char* message = dlerror();
    return message != nullptr ? message : "unknown error";
}

}  // namespace

const char* const NativeLibrary::SUFFIX = ".so";

NativeLibrary::NativeLibrary(const std::filesystem::path& path) : path_(path) {
    // Never a search: dlopen would look a bare name up along LD_LIBRARY_PATH and the cache.
    if (!path.is_absolute()) {
        fail(NativeLibraryError::LOAD_FAILED, path_, nullptr, "the path is not absolute");
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        fail(NativeLibraryError::LOAD_FAILED, path_, nullptr, loaderMessage());
    }
}

NativeLibrary::~NativeLibrary() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

NativeLibrary::NativeLibrary(NativeLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

NativeLibrary& NativeLibrary::operator=(NativeLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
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
    dlerror();  // clears a stale message, so that the one read below is this lookup's
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) {
        fail(NativeLibraryError::SYMBOL_MISSING, path_, name, loaderMessage());
    }
    return reinterpret_cast<RawFunction>(symbol);
}

}  // namespace tarnwick::platform
