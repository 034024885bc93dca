#include "kbdhook.hpp"

#include <memory>

#include "log.hpp"

namespace tarnwick {
namespace {
std::unique_ptr<KbdHook>& instance() {
    static std::unique_ptr<KbdHook> hook;
    return hook;
}
}  // namespace

KbdHook::KbdHook() { log::out("kbdhook not implemented."); }

KbdHook& KbdHook::create() {
    instance().reset(new KbdHook());
    return *instance();
}

KbdHook& KbdHook::INSTANCE() { return *instance(); }

int KbdHook::emulateForward(bool) { return 0; }

void KbdHook::setBlockForwardKey(bool) {}

void KbdHook::uninit() {}

}  // namespace tarnwick
