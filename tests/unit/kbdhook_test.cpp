// The keyboard hook facade against a real loaded library: the recording stand-in from
// tests/fixtures, which writes every call it receives to a file.

#include "kbdhook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mallorin/errors.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "log.hpp"
#include "platform/nativelibrary.hpp"
#include "platform/programfolder.hpp"
#include "testkeyboard.hpp"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using Calls = std::vector<std::string>;

TEST(KbdHookTest, ForwardsAWholeRunToTheLibraryInOrder) {
    KbdHook& hook = testkeyboard::hook();
    EXPECT_EQ(&hook, &KbdHook::INSTANCE());
    ASSERT_FALSE(testkeyboard::calls().empty());
    EXPECT_EQ(testkeyboard::calls().front(), "init");

    // Block-key off at start-up, two steps, the key-up, then the end of the dispatch loop.
    const auto mark = testkeyboard::calls().size();
    KbdHook::INSTANCE().setBlockForwardKey(false);
    EXPECT_EQ(KbdHook::INSTANCE().emulateForward(false), 0);
    EXPECT_EQ(KbdHook::INSTANCE().emulateForward(false), 0);
    EXPECT_EQ(KbdHook::INSTANCE().emulateForward(true), 0);
    KbdHook::INSTANCE().uninit();
    EXPECT_EQ(testkeyboard::callsSince(mark),
              (Calls{"setBlockForwardKey 0", "emulateForward 0", "emulateForward 0",
                     "emulateForward 1", "uninit"}));
}

TEST(KbdHookTest, PassesFlagsAsOneAndZeroAndResultsUnchanged) {
    KbdHook& hook = testkeyboard::hook();
    const auto mark = testkeyboard::calls().size();
    struct Case {
        int libraryResult;
        bool stop;
    };
    const Case cases[] = {
        {7, false},  // any value other than 0 is a failure; the caller gets it as it is
        {-1, true},  // negative results survive the 32-bit signed round trip
        {0, true},   // success
    };
    Calls expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.libraryResult);
        const testkeyboard::EmulateResult result(c.libraryResult);
        EXPECT_EQ(hook.emulateForward(c.stop), c.libraryResult);
        expected.push_back(c.stop ? "emulateForward 1" : "emulateForward 0");
    }
    hook.setBlockForwardKey(true);
    hook.setBlockForwardKey(true);  // again with the value it holds: passed on all the same
    expected.insert(expected.end(), {"setBlockForwardKey 1", "setBlockForwardKey 1"});
    EXPECT_EQ(testkeyboard::callsSince(mark), expected);
}

TEST(KbdHookTest, SecondCreationFailsAndLeavesTheFirstWorking) {
    KbdHook& first = testkeyboard::hook();
    const auto mark = testkeyboard::calls().size();

    // A path that does not exist: the check comes before any loading, so the refusal is the
    // value error and not the loader's error.
    const std::filesystem::path paths[] = {testkeyboard::recorderPath(),
                                           std::filesystem::absolute("no-such-kbdhook.so")};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.string());
        try {
            KbdHook::create(path);
            ADD_FAILURE() << "a second KbdHook was created";
        } catch (const mallorin::ValueError& error) {
            EXPECT_STREQ(error.what(), "Only one instance of kbdhook.KbdHook can be created");
        }
    }
    EXPECT_THROW(KbdHook::create(), mallorin::ValueError);

    EXPECT_EQ(testkeyboard::callsSince(mark), Calls{}) << "no second init";
    EXPECT_EQ(&KbdHook::INSTANCE(), &first);
    EXPECT_EQ(KbdHook::INSTANCE().emulateForward(true), 0);
    EXPECT_EQ(testkeyboard::callsSince(mark), Calls{"emulateForward 1"});
}

// Failed creations keep the class registered for good, so each runs in a fresh process of its
// own ("threadsafe" death tests re-run just this test in a child). The child reports what it saw
// on standard error and exits with 0 when the facade behaved.

/// In the child: creates the hook from `library`, which must fail with a loader error whose text
/// holds `expected`, without the library's init having run. The failed instance stays
/// registered: a later creation is refused and loads nothing either.
[[noreturn]] void createMustFail(const std::filesystem::path& library,
                                 const std::string& expected) {
    testkeyboard::setEnvironment("KBDHOOK_RECORD", testkeyboard::recordFile().string().c_str());
    try {
        KbdHook::create(library);
        std::cerr << "created" << std::endl;
        std::_Exit(2);
    } catch (const std::system_error& error) {
        std::cerr << error.what() << std::endl;
        if (std::string(error.what()).find(expected) == std::string::npos ||
            error.code().category() != platform::nativeLibraryCategory()) {
            std::_Exit(3);
        }
    }
    try {
        KbdHook::create(testkeyboard::recorderPath());
        std::_Exit(4);
    } catch (const mallorin::ValueError&) {
    }
    std::_Exit(testkeyboard::calls().empty() ? 0 : 5);
}

TEST(KbdHookDeathTest, MissingLibraryFailsNamingThePath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto missing = testkeyboard::recorderPath().parent_path() / "no-such-kbdhook.so";
    EXPECT_EXIT(createMustFail(missing, missing.string()), ::testing::ExitedWithCode(0),
                HasSubstr("cannot load the library"));
}

TEST(KbdHookDeathTest, LibraryLackingAnExportFailsNamingItBeforeInit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createMustFail(KBDHOOK_INCOMPLETE_PATH, "\"uninit\""), ::testing::ExitedWithCode(0),
                HasSubstr("does not export"));
}

TEST(KbdHookDeathTest, ProductionHookOutsideWindowsPrintsTheNoticeAndSucceeds) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the production hook loads kbdhook.dll";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        std::vector<std::string> lines;
        {
            const log::Capture capture(
                [&](bool, std::string_view line) { lines.emplace_back(line); });
            KbdHook& hook = KbdHook::create();
            const bool succeeded =
                hook.emulateForward(false) == 0 && hook.emulateForward(true) == 0;
            hook.setBlockForwardKey(true);
            hook.uninit();
            if (!succeeded) {
                std::_Exit(3);
            }
        }
        for (const auto& line : lines) {
            std::cerr << "[" << line << "]" << std::endl;
        }
        std::_Exit(lines == std::vector<std::string>{"kbdhook not implemented."} ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), HasSubstr("[kbdhook not implemented.]"));
#endif
}

TEST(NativeLibraryTest, RefusesRelativePathsAndUnknownFunctions) {
    EXPECT_THROW(platform::NativeLibrary(testkeyboard::recorderPath().filename()),
                 std::system_error);

    platform::NativeLibrary library(testkeyboard::recorderPath());
    try {
        library.get(platform::LibrarySymbol<void (*)()>("noSuchFunction"));
        ADD_FAILURE() << "an unknown function was found";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), platform::NativeLibraryError::SYMBOL_MISSING);
        EXPECT_THAT(error.what(), HasSubstr("noSuchFunction"));
        EXPECT_THAT(error.what(), HasSubstr(testkeyboard::recorderPath().string()));
    }

    // A moved-from handle owns nothing; the new owner still resolves.
    platform::NativeLibrary moved(std::move(library));
    EXPECT_NE(moved.get(platform::LibrarySymbol<void (*)()>("uninit")), nullptr);
    EXPECT_EQ(moved.path(), testkeyboard::recorderPath());
}

TEST(ProgramFolderTest, IsTheAbsoluteFolderOfTheRunningExecutable) {
    const auto folder = platform::programFolder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(folder / "kbdhook_test") ||
                std::filesystem::exists(folder / "kbdhook_test.exe"));
}

}  // namespace
}  // namespace tarnwick
