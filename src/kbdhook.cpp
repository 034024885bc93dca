#include "kbdhook.hpp"

#include <mallorin/staticutils.hpp>
#include <string>
#include <utility>

#include "log.hpp"
#include "platform/programfolder.hpp"

namespace tarnwick {
namespace {

// The native library's exports: plain C functions with 32-bit integer arguments and results
// (the results of all but emulateForward are ignored).
const platform::LibrarySymbol<std::int32_t (*)()> INIT{"init"};
const platform::LibrarySymbol<std::int32_t (*)(std::int32_t)> EMULATE_FORWARD{"emulateForward"};
const platform::LibrarySymbol<std::int32_t (*)(std::int32_t)> SET_BLOCK_FORWARD_KEY{
    "setBlockForwardKey"};
const platform::LibrarySymbol<std::int32_t (*)()> UNINIT{"uninit"};

}  // namespace

KbdHook& KbdHook::create() {
    return mallorin::Singleton::create<KbdHook>(std::optional<std::filesystem::path>());
}

KbdHook& KbdHook::create(const std::filesystem::path& library) {
    return mallorin::Singleton::create<KbdHook>(std::optional<std::filesystem::path>(library));
}

KbdHook::KbdHook(std::optional<std::filesystem::path> library)
    : libraryOverride_(std::move(library)) {}

void KbdHook::construct() {
    std::optional<std::filesystem::path> path = libraryOverride_;
    if (!path && mallorin::StaticUtils::isWindows()) {
        // Beside the executable, by absolute path: the working directory plays no part.
        path =
            platform::programFolder() / (std::string("kbdhook") + platform::NativeLibrary::SUFFIX);
    }
    if (!path) {
        log::out("kbdhook not implemented.");
        return;
    }
    // All four exports are resolved before init runs, so a library lacking one is never started.
    platform::NativeLibrary library(*path);
    Exports exports;
    exports.init = library.get(INIT);
    exports.emulateForward = library.get(EMULATE_FORWARD);
    exports.setBlockForwardKey = library.get(SET_BLOCK_FORWARD_KEY);
    exports.uninit = library.get(UNINIT);
    kbdhook_ = std::move(library);
    exports_ = exports;
    exports_.init();
}

int KbdHook::emulateForward(bool stop) {
    return kbdhook_ ? exports_.emulateForward(stop ? 1 : 0) : 0;
}

void KbdHook::setBlockForwardKey(bool block) {
    if (kbdhook_) {
        exports_.setBlockForwardKey(block ? 1 : 0);
    }
}

void KbdHook::uninit() {
    if (kbdhook_) {
        exports_.uninit();
    }
}

}  // namespace tarnwick
