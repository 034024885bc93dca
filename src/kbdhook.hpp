#pragma once
// The keyboard hook: the one place through which tarnwick acts on the keyboard. A thin facade over
// the native library kbdhook (kbdhook.dll beside the executable on Windows); on other systems it
// keeps no library, prints a notice once and reports every key event as successful.

#include <cstdint>
#include <filesystem>
#include <mallorin/singleton.hpp>
#include <optional>

#include "platform/nativelibrary.hpp"

namespace tarnwick {

/// The single keyboard hook of the process, reached as KbdHook::INSTANCE(). Created once at
/// start-up on the main thread and kept for the life of the process, with its library (never
/// unloaded). It keeps no state beyond the library and takes no lock: calls are forwarded as they
/// come, from whichever thread makes them.
class KbdHook final : public mallorin::Singleton {
    MALLORIN_SINGLETON(KbdHook, mallorin::Singleton, "kbdhook")

public:
    /// Creates the single instance: on Windows loads kbdhook.dll from the program's own folder
    /// and calls its init; elsewhere prints "kbdhook not implemented.". A second creation fails
    /// with mallorin::ValueError and loads nothing. A library that cannot be loaded, or lacks one
    /// of the four functions, fails with std::system_error before init is called.
    static KbdHook& create();

    /// As create(), but over the library at `library` (an absolute path) on any system: tests
    /// load a recording library in place of the keyboard one.
    static KbdHook& create(const std::filesystem::path& library);

    /// Emulates the forward key going down (stop false) or up (stop true); 0 for success, the
    /// library's result unchanged otherwise.
    int emulateForward(bool stop);

    /// Blocks the physical forward key, or stops blocking it.
    void setBlockForwardKey(bool block);

    /// Takes down what the library's init set up.
    void uninit();

private:
    /// The library's four C exports, resolved together when it is loaded. Each returns a 32-bit
    /// integer; only emulateForward's is used.
    struct Exports {
        std::int32_t (*init)() = nullptr;
        std::int32_t (*emulateForward)(std::int32_t stop) = nullptr;
        std::int32_t (*setBlockForwardKey)(std::int32_t block) = nullptr;
        std::int32_t (*uninit)() = nullptr;
    };

    /// Keeps only where to load from; `library` none means the platform's own choice.
    explicit KbdHook(std::optional<std::filesystem::path> library);

    /// Loads the library (when there is one) and calls its init; prints the notice otherwise.
    void construct() override;

    std::optional<std::filesystem::path> libraryOverride_;  ///< the test seam's library, if any
    std::optional<platform::NativeLibrary> kbdhook_;        ///< the loaded library, or none
    Exports exports_;                                       ///< its functions (set with kbdhook_)
};

}  // namespace tarnwick
