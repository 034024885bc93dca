#pragma once
// A native shared library loaded by absolute path, and typed access to the functions it exports.

#include <filesystem>
#include <string>
#include <system_error>

namespace tarnwick::platform {

/// Why a library could not be used; the category of the std::system_error that NativeLibrary
/// throws. The error's text names the library's path and carries the loader's own message.
enum class NativeLibraryError {
    LOAD_FAILED = 1,     ///< the loader refused the file (missing, unreadable, wrong format)
    SYMBOL_MISSING = 2,  ///< the library does not export the requested function
};

}  // namespace tarnwick::platform

template <>
struct std::is_error_code_enum<tarnwick::platform::NativeLibraryError> : std::true_type {};

namespace tarnwick::platform {

/// The category of NativeLibraryError codes.
inline const std::error_category& nativeLibraryCategory() noexcept {
    class Category : public std::error_category {
      public:
        const char* name() const noexcept override { return "native library"; }
        std::string message(int code) const override {
            switch (static_cast<NativeLibraryError>(code)) {
                case NativeLibraryError::LOAD_FAILED:
                    return "cannot load the library";
                case NativeLibraryError::SYMBOL_MISSING:
                    return "the library does not export the function";
            }
            return "unknown native library error";
        }
    };
    static const Category category;
    return category;
}

inline std::error_code make_error_code(NativeLibraryError error) noexcept {
    return {static_cast<int>(error), nativeLibraryCategory()};
}

/// The name of an exported function together with its C type, e.g.
/// `LibrarySymbol<std::int32_t (*)(std::int32_t)> EMULATE{"emulateForward"}`.
template <typename Function>
class LibrarySymbol {
  public:
    using Type = Function;
    constexpr explicit LibrarySymbol(const char* name) : name_(name) {}
    constexpr const char* name() const { return name_; }

  private:
    const char* name_;  ///< the exported, undecorated name
};

/// Owns one loaded library: loaded by the constructor, unloaded by the destructor. Move-only.
/// Loading takes an absolute path and never searches: on Windows only the library's own folder
/// and System32 serve its dependencies. Lookups may come from any thread.
class NativeLibrary {
  public:
    /// The platform's usual file name suffix of a library: ".dll" on Windows, ".so" elsewhere.
    static const char* const SUFFIX;

    /// Loads the library at `path` (absolute). Throws std::system_error (LOAD_FAILED).
    explicit NativeLibrary(const std::filesystem::path& path);
    ~NativeLibrary();
    NativeLibrary(NativeLibrary&& other) noexcept;
    NativeLibrary& operator=(NativeLibrary&& other) noexcept;
    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;

    /// The address of the exported function `symbol` with its type. Throws std::system_error
    /// (SYMBOL_MISSING) when the library does not export it.
    template <typename Function>
    Function get(const LibrarySymbol<Function>& symbol) const {
        // Every function pointer type converts to and from `void (*)()` without a warning.
        return reinterpret_cast<Function>(address(symbol.name()));
    }

    /// The path the library was loaded from.
    const std::filesystem::path& path() const { return path_; }

  private:
    using RawFunction = void (*)();

    /// The exported function `name`, never null; throws as get() does.
    RawFunction address(const char* name) const;

    /// Throws `error` for this library (and `function`, when given) with the loader's message.
    [[noreturn]] static void fail(NativeLibraryError error, const std::filesystem::path& path,
                                  const char* function, const std::string& loaderMessage) {
        const auto utf8 = path.u8string();
        std::string what = "\"" + std::string(utf8.begin(), utf8.end()) + "\"";
        if (function != nullptr) {
            what += ", function \"" + std::string(function) + "\"";
        }
        throw std::system_error(make_error_code(error), what + " (" + loaderMessage + ")");
    }

    void* handle_ = nullptr;      ///< dlopen handle or HMODULE; null once moved from
    std::filesystem::path path_;  ///< where the library came from (for messages)
};

}  // namespace tarnwick::platform
