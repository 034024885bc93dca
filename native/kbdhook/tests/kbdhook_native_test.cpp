// kbdhook.dll seen from outside: a low-level keyboard hook of the test's own watches what reaches
// the rest of the desktop while the library injects and blocks keys.
//
// Hooks run newest first, so the watcher is installed before the library's init: what the
// library swallows never reaches it. A keyboard is simulated by SendInput without the library's
// tag; the library decides on that tag alone (not on LLKHF_INJECTED), so this takes the same path
// as a key from a real keyboard. To tell "swallowed" from "not yet seen", every check ends with a
// sentinel key and waits for it: hooks see one thread's input in order.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbdhook.h"

namespace {

using namespace std::chrono_literals;

/// One key event as a low-level hook sees it.
struct KeyEvent {
    bool up;
    DWORD virtualKey;
    DWORD scanCode;
    DWORD flags;
    ULONG_PTR extraInfo;
};

constexpr DWORD SCAN_S = 0x1F;              ///< a key next to the forward key, never blocked
constexpr ULONG_PTR SENTINEL_INFO = 0x5E;   ///< tags the test's sentinel key
constexpr ULONG_PTR FOREIGN_INFO = 0x1234;  ///< another program's tag

/// Sends one key by scan code, as a keyboard (extraInfo 0) or another program would.
void sendScanCode(DWORD scanCode, bool up, ULONG_PTR extraInfo = 0) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = static_cast<WORD>(scanCode);
    input.ki.dwFlags = KEYEVENTF_SCANCODE | (up ? KEYEVENTF_KEYUP : 0);
    input.ki.dwExtraInfo = extraInfo;
    ASSERT_EQ(SendInput(1, &input, sizeof(input)), 1u) << "SendInput failed: " << GetLastError();
}

/// A low-level keyboard hook on its own thread, recording every event it is shown. One at a time.
class KeyWatcher {
public:
    KeyWatcher() {
        std::promise<bool> started;
        auto outcome = started.get_future();
        thread_ = std::thread([this, &started] { run(started); });
        if (!outcome.get()) {
            thread_.join();
            throw std::runtime_error("cannot install the watching hook");
        }
    }

    ~KeyWatcher() {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

    KeyWatcher(const KeyWatcher&) = delete;
    KeyWatcher& operator=(const KeyWatcher&) = delete;

    /// Sends the sentinel key, waits until the watcher has seen it and returns (and forgets) what
    /// came before it. Empty with a failure when the sentinel never arrives.
    std::vector<KeyEvent> takeAll() {
        sendScanCode(MapVirtualKeyW(VK_F24, MAPVK_VK_TO_VSC), false, SENTINEL_INFO);
        sendScanCode(MapVirtualKeyW(VK_F24, MAPVK_VK_TO_VSC), true, SENTINEL_INFO);
        std::unique_lock lock(mutex_);
        const bool arrived = changed_.wait_for(lock, 10s, [this] { return sentinels_ >= 2; });
        EXPECT_TRUE(arrived) << "the sentinel key never reached the watching hook";
        sentinels_ = 0;
        return std::exchange(events_, {});
    }

private:
    static LRESULT CALLBACK watch(int code, WPARAM message, LPARAM data) {
        if (code == HC_ACTION && current_ != nullptr) {
            const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
            const std::lock_guard lock(current_->mutex_);
            if (key->dwExtraInfo == SENTINEL_INFO) {
                ++current_->sentinels_;
            } else {
                current_->events_.push_back({message == WM_KEYUP || message == WM_SYSKEYUP,
                                             key->vkCode, key->scanCode, key->flags,
                                             key->dwExtraInfo});
            }
            current_->changed_.notify_all();
        }
        return CallNextHookEx(nullptr, code, message, data);
    }

    void run(std::promise<bool>& started) {
        MSG message;
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        threadId_ = GetCurrentThreadId();
        current_ = this;
        const HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, watch, GetModuleHandleW(nullptr), 0);
        started.set_value(hook != nullptr);
        if (hook == nullptr) {
            return;
        }
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
        UnhookWindowsHookEx(hook);
        current_ = nullptr;
    }

    static inline KeyWatcher* current_ = nullptr;  ///< the watcher the hook reports to

    std::thread thread_;               ///< pumps messages for the hook
    DWORD threadId_ = 0;               ///< where the destructor posts WM_QUIT
    std::mutex mutex_;                 ///< guards the three members below
    std::condition_variable changed_;  ///< signalled at every recorded event
    std::vector<KeyEvent> events_;     ///< events since the last takeAll, sentinel excluded
    int sentinels_ = 0;                ///< sentinel events since the last takeAll
};

/// The library's four exports, from kbdhook.dll beside this program (loaded once per process).
struct Library {
    decltype(&::init) init = nullptr;
    decltype(&::emulateForward) emulateForward = nullptr;
    decltype(&::setBlockForwardKey) setBlockForwardKey = nullptr;
    decltype(&::uninit) uninit = nullptr;
    HMODULE module = nullptr;

    static const Library& get() {
        static const Library library = load();
        return library;
    }

private:
    template <typename Function>
    static Function symbol(HMODULE module, const char* name) {
        // Every function pointer type converts to and from `void (*)()` without a warning.
        return reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    static Library load() {
        wchar_t self[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
        const auto path =
            std::filesystem::path(std::wstring(self, length)).parent_path() / L"kbdhook.dll";
        Library library;
        library.module = LoadLibraryExW(
            path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library.module != nullptr) {
            library.init = symbol<decltype(library.init)>(library.module, "init");
            library.emulateForward =
                symbol<decltype(library.emulateForward)>(library.module, "emulateForward");
            library.setBlockForwardKey =
                symbol<decltype(library.setBlockForwardKey)>(library.module, "setBlockForwardKey");
            library.uninit = symbol<decltype(library.uninit)>(library.module, "uninit");
        }
        return library;
    }
};

/// A fresh watcher, then the library initialised; uninit and the watcher's end afterwards.
class KbdhookDllTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(lib.module, nullptr) << "kbdhook.dll not loaded: " << GetLastError();
        ASSERT_NE(lib.init, nullptr);
        ASSERT_NE(lib.emulateForward, nullptr);
        ASSERT_NE(lib.setBlockForwardKey, nullptr);
        ASSERT_NE(lib.uninit, nullptr);
        watcher_ = std::make_unique<KeyWatcher>();
        ASSERT_EQ(lib.init(), 0);
    }

    void TearDown() override {
        if (lib.uninit != nullptr) {
            lib.uninit();
        }
        watcher_.reset();
    }

    const Library& lib = Library::get();
    std::unique_ptr<KeyWatcher> watcher_;  ///< installed before the library's hook
};

/// A forward key event as the library sends it.
void expectOurForward(const KeyEvent& event, bool up) {
    EXPECT_EQ(event.up, up);
    EXPECT_EQ(event.scanCode, KBDHOOK_FORWARD_SCAN_CODE);
    EXPECT_EQ(event.flags & LLKHF_EXTENDED, 0u);
    EXPECT_EQ(event.extraInfo, KBDHOOK_EXTRA_INFO);
}

std::string describe(const std::vector<KeyEvent>& events) {
    std::string text;
    for (const KeyEvent& event : events) {
        text += (event.up ? "up" : "down") + std::string(" vk=") +
                std::to_string(event.virtualKey) + " scan=" + std::to_string(event.scanCode) +
                " flags=" + std::to_string(event.flags) +
                " extra=" + std::to_string(event.extraInfo) + "; ";
    }
    return text;
}

TEST_F(KbdhookDllTest, EmulateForwardSendsTheScanCodeDownThenUp) {
    EXPECT_EQ(lib.emulateForward(0), 0);
    EXPECT_EQ(lib.emulateForward(1), 0);
    const auto events = watcher_->takeAll();
    ASSERT_EQ(events.size(), 2u) << describe(events);
    expectOurForward(events[0], false);
    expectOurForward(events[1], true);
    // Marked as injected like any SendInput. (The virtual key is the system's translation of the
    // scan code through the keyboard layout: 'W' on Windows, 0 under a headless Wine.)
    EXPECT_NE(events[0].flags & LLKHF_INJECTED, 0u) << describe(events);
    EXPECT_NE(events[1].flags & LLKHF_UP, 0u) << describe(events);
}

TEST_F(KbdhookDllTest, BlockingLetsOnlyTheLibrarysOwnForwardKeyThrough) {
    struct Case {
        const char* what;
        std::vector<int> blockCalls;  ///< setBlockForwardKey arguments, in order
        std::function<void(const Library&)> press;
        std::size_t reaching;  ///< events that get past the library's hook
    };
    const auto keyboardW = [](const Library&) {
        sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, false);
        sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, true);
    };
    const auto ourW = [](const Library& lib) {
        EXPECT_EQ(lib.emulateForward(0), 0);
        EXPECT_EQ(lib.emulateForward(1), 0);
    };
    const Case cases[] = {
        {"not blocking: the keyboard's W passes", {0}, keyboardW, 2},
        {"blocking: the keyboard's W is swallowed, down and up", {1}, keyboardW, 0},
        {"blocking set twice: still swallowed", {1, 1}, keyboardW, 0},
        {"blocking: another program's W (its own tag) counts as the keyboard's",
         {1},
         [](const Library&) {
             sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, false, FOREIGN_INFO);
             sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, true, FOREIGN_INFO);
         },
         0},
        {"blocking: the library's own W passes", {1}, ourW, 2},
        {"blocking: other keys pass",
         {1},
         [](const Library&) {
             sendScanCode(SCAN_S, false);
             sendScanCode(SCAN_S, true);
         },
         2},
        {"blocking switched off again: the keyboard's W passes", {1, 0}, keyboardW, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        for (const int block : test.blockCalls) {
            lib.setBlockForwardKey(block);
        }
        test.press(lib);
        const auto events = watcher_->takeAll();
        EXPECT_EQ(events.size(), test.reaching) << describe(events);
        lib.setBlockForwardKey(0);
    }
}

TEST_F(KbdhookDllTest, UninitReleasesAForwardKeyLeftDownOnce) {
    EXPECT_EQ(lib.emulateForward(0), 0);
    EXPECT_EQ(lib.emulateForward(0), 0);
    EXPECT_EQ(lib.uninit(), 0);
    EXPECT_EQ(lib.uninit(), 0);
    const auto events = watcher_->takeAll();
    ASSERT_EQ(events.size(), 3u) << describe(events);
    expectOurForward(events[0], false);
    expectOurForward(events[1], false);
    expectOurForward(events[2], true);
}

TEST_F(KbdhookDllTest, UninitAfterAReleaseSendsNothing) {
    EXPECT_EQ(lib.emulateForward(0), 0);
    EXPECT_EQ(lib.emulateForward(1), 0);
    EXPECT_EQ(lib.uninit(), 0);
    EXPECT_EQ(watcher_->takeAll().size(), 2u);
}

TEST_F(KbdhookDllTest, UninitRemovesTheHookAndInitBringsItBack) {
    lib.setBlockForwardKey(1);
    EXPECT_EQ(lib.uninit(), 0);
    // Without the hook nothing is blocked, whatever the last setting said.
    lib.setBlockForwardKey(1);
    sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, false);
    sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, true);
    EXPECT_EQ(watcher_->takeAll().size(), 2u);

    ASSERT_EQ(lib.init(), 0);
    lib.setBlockForwardKey(1);
    sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, false);
    sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, true);
    EXPECT_EQ(watcher_->takeAll().size(), 0u);
}

TEST(KbdhookDllDeathTest, AProcessMayEndWithoutUninit) {
    // As after a bad command line: the library is initialised, the program returns from main()
    // and the library is unloaded with its hook thread still running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const Library& lib = Library::get();
            std::exit(lib.init != nullptr && lib.init() == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(KbdhookDllTest, SecondInitStartsNoSecondHook) {
    ASSERT_EQ(lib.init(), 0);
    EXPECT_EQ(lib.uninit(), 0);
    // A hook left over from the second init would swallow this W.
    lib.setBlockForwardKey(1);
    sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, false);
    sendScanCode(KBDHOOK_FORWARD_SCAN_CODE, true);
    EXPECT_EQ(watcher_->takeAll().size(), 2u);
}

}  // namespace
