#pragma once
// The single KbdHook of a test executable, over the recording keyboard library
// (tests/fixtures/kbdhook_recorder): every call that reaches the library is appended to a file
// that tests read back, and emulateForward returns what a test sets.
//
//     KbdHook& hook = testkeyboard::hook();            // creates it on first use
//     const auto mark = testkeyboard::calls().size();
//     ... code under test ...
//     EXPECT_EQ(testkeyboard::callsSince(mark), (std::vector<std::string>{"emulateForward 0"}));
//     { testkeyboard::EmulateResult failing(7); ... }  // emulateForward returns 7 meanwhile
//
// The hook can be created once per process only, so tests compare the calls after a mark rather
// than the whole list. Change the result only while no other thread calls the hook.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kbdhook.hpp"

namespace tarnwick::testkeyboard {

/// The recorder's path, as the build gives it.
inline std::filesystem::path recorderPath() {
    return KBDHOOK_RECORDER_PATH;
}

/// Sets or, with nullptr, removes an environment variable of this process.
inline void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

/// The file the recorder writes to in this process; removed when the process ends.
inline const std::filesystem::path& recordFile() {
    struct File {
        std::filesystem::path path;
        File() {
            std::random_device random;
            path = std::filesystem::temp_directory_path() /
                   ("tarnwick-kbdhook-" + std::to_string(random()) + std::to_string(random()) +
                    ".log");
        }
        ~File() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    };
    static const File file;
    return file.path;
}

/// The single KbdHook of the process over the recorder, created on first use.
inline KbdHook& hook() {
    static KbdHook& instance = []() -> KbdHook& {
        setEnvironment("KBDHOOK_RECORD", recordFile().string().c_str());
        return KbdHook::create(recorderPath());
    }();
    return instance;
}

/// Every call the library received since the hook was created, one line each ("init",
/// "setBlockForwardKey 1", "emulateForward 0", "uninit").
inline std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream file(recordFile());
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// The calls after the first `mark` ones (a mark is calls().size() taken earlier).
inline std::vector<std::string> callsSince(std::size_t mark) {
    auto lines = calls();
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
    return lines;
}

/// While alive, the library's emulateForward returns `result`; afterwards 0 again.
class EmulateResult {
  public:
    explicit EmulateResult(int result) {
        setEnvironment("KBDHOOK_EMULATE_RESULT", std::to_string(result).c_str());
    }
    ~EmulateResult() { setEnvironment("KBDHOOK_EMULATE_RESULT", nullptr); }
    EmulateResult(const EmulateResult&) = delete;
    EmulateResult& operator=(const EmulateResult&) = delete;
};

}  // namespace tarnwick::testkeyboard
