// kbdhook.dll: emulates the forward key with SendInput and blocks the physical one with a
// low-level keyboard hook. See kbdhook.h for the contract of the four exports.
//
// Thread rules: the exports may be called from any thread (the program calls them from its main
// thread, a gamepad reader may call emulateForward from its own). init and uninit serialise on one
// mutex; the hook callback runs on the hook thread and reads one atomic only. Nothing here throws
// across the C boundary.

#include "kbdhook.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace {

/// Whether the hook swallows forward key events that we did not inject. Read by the callback at
/// every key event of the desktop, so it must stay a lone atomic load.
std::atomic<bool> blockForward{false};

/// Whether the last emulation that succeeded pressed the forward key: uninit releases it then,
/// so no key stays down after the program ends.
std::atomic<bool> forwardDown{false};

/// Serialises init and uninit; guards the two values below.
std::mutex lifecycleMutex;

/// Runs the message loop the low-level hook needs; joinable exactly while initialised. Never
/// destroyed: a process may end without uninit (a bad command line does), and destroying a
/// joinable std::thread at unload would call std::terminate and end the process with status 3.
std::thread& hookThread = *new std::thread;

/// The hook thread's id, where uninit posts WM_QUIT.
DWORD hookThreadId = 0;

/// GetLastError() as a result, never 0: a failure must not read as success.
std::int32_t lastErrorResult() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<std::int32_t>(error) : 1;
}

/// Sends the forward key's scan code, tagged as ours. Many games read scan codes (DirectInput,
/// raw input) and ignore events that carry only a virtual key.
std::int32_t sendForward(bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = KBDHOOK_FORWARD_SCAN_CODE;
    input.ki.dwFlags = KEYEVENTF_SCANCODE | (up ? KEYEVENTF_KEYUP : 0);
    input.ki.dwExtraInfo = KBDHOOK_EXTRA_INFO;
    if (SendInput(1, &input, sizeof(input)) != 1) {
        return lastErrorResult();
    }
    return 0;
}

// Windows silently removes a low-level hook whose callback overruns LowLevelHooksTimeout (about
// 300 ms), and every key press of the desktop waits for it: keep it to a load and a few compares.
LRESULT CALLBACK lowLevelKeyboardProc(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && blockForward.load(std::memory_order_relaxed)) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        if (key->scanCode == KBDHOOK_FORWARD_SCAN_CODE && (key->flags & LLKHF_EXTENDED) == 0 &&
            key->dwExtraInfo != KBDHOOK_EXTRA_INFO) {
            return 1;
        }
    }
    return CallNextHookEx(nullptr, code, message, data);
}

/// The hook thread: installs the hook, reports the outcome through `started` (0, or the error),
/// then pumps messages until WM_QUIT and removes the hook.
void runHook(HMODULE self, std::promise<std::int32_t> started) {
    MSG message;
    // Creates this thread's message queue before init returns, so uninit's WM_QUIT is never lost.
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    hookThreadId = GetCurrentThreadId();
    const HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, lowLevelKeyboardProc, self, 0);
    if (hook == nullptr) {
        started.set_value(lastErrorResult());
        return;
    }
    started.set_value(0);
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    UnhookWindowsHookEx(hook);
}

}  // namespace

extern "C" std::int32_t init(void) {
    try {
        const std::lock_guard lock(lifecycleMutex);
        if (hookThread.joinable()) {
            return 0;
        }
        // The hook thread runs this library's code: once it has started, the library stays
        // loaded for the life of the process, even if someone frees it without uninit.
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                reinterpret_cast<LPCWSTR>(&blockForward), &self)) {
            return lastErrorResult();
        }
        std::promise<std::int32_t> started;
        std::future<std::int32_t> outcome = started.get_future();
        hookThread = std::thread(runHook, self, std::move(started));
        const std::int32_t result = outcome.get();
        if (result != 0) {
            hookThread.join();
        }
        return result;
    } catch (const std::exception&) {
        return 1;
    }
}

extern "C" std::int32_t emulateForward(std::int32_t stop) {
    const bool up = stop != 0;
    const std::int32_t result = sendForward(up);
    if (result == 0) {
        forwardDown.store(!up);
    }
    return result;
}

extern "C" std::int32_t setBlockForwardKey(std::int32_t block) {
    blockForward.store(block != 0);
    return 0;
}

extern "C" std::int32_t uninit(void) {
    try {
        const std::lock_guard lock(lifecycleMutex);
        blockForward.store(false);
        std::int32_t result = 0;
        if (forwardDown.exchange(false)) {
            result = sendForward(true);
        }
        if (hookThread.joinable()) {
            if (PostThreadMessageW(hookThreadId, WM_QUIT, 0, 0)) {
                hookThread.join();
            } else {
                // Joining a thread that never hears WM_QUIT would hang the caller's shutdown;
                // the library is pinned, so the orphaned thread stays harmless.
                const std::int32_t error = lastErrorResult();
                hookThread.detach();
                if (result == 0) {
                    result = error;
                }
            }
        }
        return result;
    } catch (const std::exception&) {
        return 1;
    }
}
