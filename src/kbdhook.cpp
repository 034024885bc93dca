#include "kbdhook.hpp"

#include <mallorin/errors.hpp>
#include <memory>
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

std::unique_ptr<KbdHook>& instance() {
    static std::unique_ptr<KbdHook> hook;
    return hook;
}

}  // namespace

KbdHook& KbdHook::create() {
#ifdef _WIN32
    return createOnce(platform::programFolder() /
                      (std::string("kbdhook") + platform::NativeLibrary::SUFFIX));
#else
    return createOnce(std::nullopt);
#endif
}

KbdHook& KbdHook::create(const std::filesystem::path& library) {
    return createOnce(library);
}

KbdHook& KbdHook::createOnce(std::optional<std::filesystem::path> library) {
    if (instance()) {
        throw mallorin::ValueError("Only one instance of kbdhook.KbdHook can be created");
    }
    instance().reset(new KbdHook(std::move(library)));
    instance()->construct();
    return *instance();
}

KbdHook& KbdHook::INSTANCE() {
    return *instance();
}

KbdHook::KbdHook(std::optional<std::filesystem::path> library) : libraryPath_(std::move(library)) {}

void KbdHook::construct() {
    if (!libraryPath_) {
        log::out("kbdhook not implemented.");
        return;
    }
    platform::NativeLibrary library(*libraryPath_);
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
