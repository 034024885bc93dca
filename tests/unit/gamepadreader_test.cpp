// The gamepad reader on SDL's virtual joysticks (no device and no display needed), pressing
// through the recording keyboard library.

#include "gamepadreader.hpp"

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "testkeyboard.hpp"

namespace tarnwick {
namespace {

using Lines = std::vector<std::string>;

const std::string RUNNING = "GamepadReader is running.";
const std::string SHUTTING_DOWN = "GamepadReader is shutting down.";
const std::string OVER_THRESHOLD = "abs(axisValue) > 0.9";

/// A virtual game controller attached to SDL (initialised by a reader's constructor), with axis 1
/// held at a chosen raw value. SDL's quit at the end of the reader takes it away.
class VirtualJoystick {
  public:
    explicit VirtualJoystick(Sint16 axis) {
        const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 2, 0, 0);
        EXPECT_GE(index, 0) << SDL_GetError();
        handle_ = SDL_JoystickOpen(index);
        EXPECT_NE(handle_, nullptr) << SDL_GetError();
        EXPECT_EQ(SDL_JoystickSetVirtualAxis(handle_, 1, axis), 0) << SDL_GetError();
    }

    /// Unplugs it (before the reader has quit SDL).
    void detach() {
        const SDL_JoystickID id = SDL_JoystickInstanceID(handle_);
        SDL_JoystickClose(handle_);
        for (int index = 0; index < SDL_NumJoysticks(); ++index) {
            if (SDL_JoystickGetDeviceInstanceID(index) == id) {
                EXPECT_EQ(SDL_JoystickDetachVirtual(index), 0) << SDL_GetError();
            }
        }
    }

  private:
    SDL_Joystick* handle_ = nullptr;  ///< the test's own reference, for setting the axis
};

class GamepadReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testkeyboard::hook();
        mark_ = testkeyboard::calls().size();
    }

    /// Waits until `done` holds for the lines printed so far (or a generous time has passed).
    bool waitFor(const std::function<bool(const Lines&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(lines_); });
    }

    /// Waits until `count` lines equal to `line` have been printed.
    bool waitForLines(const std::string& line, std::size_t count = 1) {
        return waitFor([&](const Lines& lines) {
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
        });
    }

    Lines lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

    /// The keyboard library's calls since the test began.
    static Lines keyboardCalls(std::size_t mark) { return testkeyboard::callsSince(mark); }

    std::size_t mark_ = 0;  ///< keyboard calls before the test

  private:
    std::mutex mutex_;                 ///< guards lines_
    std::condition_variable changed_;  ///< a line arrived
    Lines lines_;                      ///< every line printed, standard error marked
    log::Capture capture_{[this](bool isError, std::string_view line) {
        {
            const std::lock_guard lock(mutex_);
            lines_.push_back((isError ? "stderr: " : "") + std::string(line));
        }
        changed_.notify_all();
    }};
};

TEST_F(GamepadReaderTest, PrintsEveryPassAndLiftsTheKeyOnlyBeyondTheThreshold) {
    struct Case {
        Sint16 raw;
        const char* line;  // the axis line (values as Python's repr writes them)
        bool lifts;        // beyond 0.9: the threshold line and a key-up every pass
    };
    const Case cases[] = {
        {0, "axisValue 0.0", false},                     // at rest
        {-32768, "axisValue -1.0", true},                // full deflection, one end
        {32767, "axisValue 1.0", true},                  // and the other
        {29490, "axisValue 0.8999908444471572", false},  // just inside the threshold
        {29491, "axisValue 0.9000213629566332", true},   // just beyond it
        {-29491, "axisValue -0.899993896484375", false},
        {-29492, "axisValue -0.9000244140625", true},
        {-16384, "axisValue -0.5", false},           // negatives are scaled by 32768
        {-1, "axisValue -3.0517578125e-05", false},  // tiny values in exponent form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto mark = testkeyboard::calls().size();
        const auto first = lines().size();
        {
            GamepadReader reader;
            VirtualJoystick joystick(c.raw);
            reader.start();
            ASSERT_TRUE(waitForLines(c.line, 3));
            reader.stop();
            reader.join();
        }
        const Lines all = lines();
        const Lines printed(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
        ASSERT_GE(printed.size(), 2u);
        EXPECT_EQ(printed.front(), RUNNING);
        EXPECT_EQ(printed.back(), SHUTTING_DOWN);

        // Every pass prints the axis line, then the threshold line when beyond it.
        Lines expected{RUNNING};
        const auto passes = std::count(printed.begin(), printed.end(), std::string(c.line));
        for (auto pass = 0; pass < passes; ++pass) {
            expected.push_back(c.line);
            if (c.lifts) {
                expected.push_back(OVER_THRESHOLD);
            }
        }
        expected.push_back(SHUTTING_DOWN);
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(keyboardCalls(mark),
                  Lines(c.lifts ? static_cast<std::size_t>(passes) : 0, "emulateForward 1"));
    }
}

TEST_F(GamepadReaderTest, OpensAJoystickAttachedAfterTheStart) {
    GamepadReader reader;
    reader.start();
    ASSERT_TRUE(waitForLines(RUNNING));
    // A few passes without a joystick print nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(lines(), Lines{RUNNING});

    VirtualJoystick joystick(-16384);
    ASSERT_TRUE(waitForLines("axisValue -0.5", 2));
    reader.stop();
    reader.join();
    const Lines printed = lines();
    ASSERT_GE(printed.size(), 4u);
    EXPECT_EQ(printed.front(), RUNNING);
    EXPECT_EQ(printed.back(), SHUTTING_DOWN);
    EXPECT_THAT(Lines(printed.begin() + 1, printed.end() - 1), ::testing::Each("axisValue -0.5"));
    EXPECT_EQ(keyboardCalls(mark_), Lines{});
}

TEST_F(GamepadReaderTest, LetsGoOfAnUnpluggedJoystickAndOpensTheNextOne) {
    GamepadReader reader;
    VirtualJoystick first(32767);
    reader.start();
    ASSERT_TRUE(waitForLines("axisValue 1.0"));
    first.detach();
    VirtualJoystick second(-32768);
    ASSERT_TRUE(waitForLines("axisValue -1.0", 2));
    reader.stop();
    reader.join();
    const Lines printed = lines();

    // The first joystick's lines, at most one reading of it taken while it was being unplugged
    // (SDL recentres it then), then the second joystick's.
    Lines axisLines;
    for (const auto& line : printed) {
        if (line.rfind("axisValue ", 0) == 0) {
            axisLines.push_back(line);
        }
    }
    const auto firstEnd = std::find(axisLines.begin(), axisLines.end(), "axisValue -1.0");
    ASSERT_NE(firstEnd, axisLines.begin());
    EXPECT_THAT(Lines(axisLines.begin(), firstEnd - 1), ::testing::Each("axisValue 1.0"));
    EXPECT_THAT(*(firstEnd - 1), ::testing::AnyOf("axisValue 1.0", "axisValue 0.0"));
    EXPECT_THAT(Lines(firstEnd, axisLines.end()), ::testing::Each("axisValue -1.0"));
    const auto lifts = std::count(printed.begin(), printed.end(), OVER_THRESHOLD);
    EXPECT_EQ(keyboardCalls(mark_), Lines(static_cast<std::size_t>(lifts), "emulateForward 1"));
}

TEST_F(GamepadReaderTest, StopBeforeStartRunsNoPassButQuitsSdl) {
    GamepadReader reader;
    VirtualJoystick joystick(32767);  // attached, yet never read
    reader.stop();
    reader.start();
    reader.join();
    EXPECT_EQ(lines(), (Lines{RUNNING, SHUTTING_DOWN}));
    EXPECT_EQ(SDL_WasInit(0), 0u);
    EXPECT_EQ(keyboardCalls(mark_), Lines{});
}

TEST_F(GamepadReaderTest, LifecycleLeavesSdlAsItFoundIt) {
    GamepadReader::prepareLibrary();
    EXPECT_EQ(SDL_WasInit(0), 0u) << "preparing must not initialise SDL";
    EXPECT_STREQ(SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS), "1");
    {
        GamepadReader reader;
        EXPECT_NE(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
#ifndef _WIN32
        // Ctrl+C and SIGTERM stay with the program, not with SDL.
        for (const int signal : {SIGINT, SIGTERM}) {
            struct sigaction action {};
            ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
            EXPECT_EQ(action.sa_handler, SIG_DFL) << signal;
        }
#endif
        EXPECT_THROW(
            {
                reader.start();
                reader.start();
            },
            std::logic_error);
    }
    EXPECT_EQ(SDL_WasInit(0), 0u);
    { const GamepadReader neverStarted; }
    EXPECT_EQ(SDL_WasInit(0), 0u) << "a reader that never ran still quits SDL";
    // Nothing but the one run's first and last lines.
    EXPECT_EQ(lines(), (Lines{RUNNING, SHUTTING_DOWN}));
}

TEST(GamepadReaderFormatTest, WritesTheShortestRoundTripDecimal) {
    struct Case {
        double value;
        const char* text;  // as Python's repr() writes it
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},  // the last fixed-point exponent
        {1e-05, "1e-05"},
        {1.5e-05, "1.5e-05"},          // the first in exponent form
        {1e15, "1000000000000000.0"},  // the largest fixed-point exponent
        {1e16, "1e+16"},
        {123456789012345.6, "123456789012345.6"},
        {2.5e-300, "2.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GamepadReader::formatValue(c.value), c.text);
    }
}

}  // namespace
}  // namespace tarnwick
