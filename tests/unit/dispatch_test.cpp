// The dispatch loop with a real step server, the real scheduler and short key-up delays. Step
// clients are Beast WebSocket clients on their own threads; the loop runs on the test's thread.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "log.hpp"
#include "tarnwick.hpp"
#include "testkeyboard.hpp"
#include "wsserver.hpp"

namespace tarnwick {

/// Reaches into the App for what the window would otherwise drive.
struct AppTestAccess {
    static void runDispatchLoop(App& app) { app.serveClientConnection(); }
    static std::optional<std::uint16_t> stepPort(App& app) {
        for (int i = 0; i < 100 && !app.server_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return app.server_ ? app.server_->waitListening() : std::nullopt;
    }
};

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

/// One key event line, split.
struct KeyEvent {
    std::string event;
    std::string count;
    std::string outcome;
    std::chrono::steady_clock::time_point seen;
};

class DispatchLoopTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("tarnwick-dispatch-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "Ambrin");
        testkeyboard::setEnvironment("APPDATA", folder_.string().c_str());
        testkeyboard::hook();
        mark_ = testkeyboard::calls().size();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void setDelay(const std::string& milliseconds) {
        std::ofstream(folder_ / "Ambrin" / "config.ini")
            << "[kb]\nkey-up-delay-ms = " << milliseconds << "\n";
    }

    /// Runs the dispatch loop on this thread while `client` runs on another with the step port;
    /// ends the loop `tail` after the client has finished.
    /// With `onePass`, the main thread is held while the client sends, so that every message is
    /// queued before the loop's next pass and all are handled in that one pass.
    template <class Client>
    void run(Client client, std::chrono::milliseconds tail, bool onePass = false) {
        shell::Scheduler scheduler;
        shell::UiShell ui(scheduler);
        App app(ui, WsAddress{"127.0.0.1", 0});
        const log::Capture capture([this](bool, std::string_view line) { record(line); });
        std::thread driver([&] {
            const auto port = AppTestAccess::stepPort(app);
            if (port && onePass) {
                std::promise<void> holding;
                std::promise<void> release;
                net::post(scheduler.context(), [&] {
                    holding.set_value();
                    release.get_future().wait();
                });
                holding.get_future().wait();
                client(*port);
                std::this_thread::sleep_for(300ms);  // the step server queues them meanwhile
                release.set_value();
            } else if (port) {
                client(*port);
            }
            std::this_thread::sleep_for(tail);
            net::post(scheduler.context(), [&app] { app.requestStop(); });
        });
        AppTestAccess::runDispatchLoop(app);
        driver.join();
    }

    void record(std::string_view line) {
        static const std::regex keyLine(
            R"(\d\d-\d\d-\d\d\.\d{6} (KEY_DOWN|KEY_UP)\((.*)\) (cancelled|succeeded|failed))");
        std::match_results<std::string_view::const_iterator> match;
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        if (std::regex_match(line.begin(), line.end(), match, keyLine)) {
            keys_.push_back({match[1], match[2], match[3], std::chrono::steady_clock::now()});
        }
    }

    std::vector<std::string> keyTexts() const {
        std::vector<std::string> texts;
        for (const auto& key : keys_) {
            texts.push_back(key.event + "(" + key.count + ") " + key.outcome);
        }
        return texts;
    }

    static void sendSteps(std::uint16_t port, const std::vector<std::string>& messages,
                          std::chrono::milliseconds gap) {
        net::io_context io;
        websocket::stream<net::ip::tcp::socket> ws(io);
        ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", "/");
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(gap);
            }
            ws.write(net::buffer(messages[i]));
        }
        ws.close(websocket::close_code::normal);
    }

    std::filesystem::path folder_;
    std::size_t mark_ = 0;  ///< the keyboard calls made before the test
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<KeyEvent> keys_;
};

double secondsBetween(const KeyEvent& a, const KeyEvent& b) {
    return std::chrono::duration<double>(b.seen - a.seen).count();
}

TEST_F(DispatchLoopTest, RealStepsHoldTheKeyUntilOneDelayAfterTheLast) {
    setDelay("400");
    run([](std::uint16_t port) {
        sendSteps(port, {R"({"stepCount": 1})", R"({"stepCount": 2})", R"({"stepCount": 3})"},
                  150ms);
    }, 900ms);
    EXPECT_EQ((std::vector<std::string>{"KEY_DOWN(1) succeeded", "KEY_DOWN(2) succeeded",
                                        "KEY_DOWN(3) succeeded", "KEY_UP(1) cancelled",
                                        "KEY_UP(2) cancelled", "KEY_UP(3) succeeded"}),
              keyTexts());
    ASSERT_EQ(6u, keys_.size());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Each task falls due one delay after its own key-down (dispatch passes are 0.1 s apart).
        EXPECT_NEAR(0.4, secondsBetween(keys_[i], keys_[i + 3]), 0.08);
    }
    EXPECT_EQ((std::vector<std::string>{"emulateForward 0", "emulateForward 0",
                                        "emulateForward 0", "emulateForward 1", "uninit"}),
              testkeyboard::callsSince(mark_));
}

TEST_F(DispatchLoopTest, VirtualStepNeitherCancelsNorPresses) {
    setDelay("400");
    run([](std::uint16_t port) {
        sendSteps(port,
                  {R"({"stepCount": 1})", R"({"stepCount": 2, "isVirtual": true})",
                   R"({"stepCount": 3})"},
                  150ms);
    }, 900ms);
    EXPECT_EQ((std::vector<std::string>{"KEY_DOWN(1) succeeded", "KEY_DOWN(3) succeeded",
                                        "KEY_UP(1) cancelled", "KEY_UP(3) succeeded"}),
              keyTexts());
}

TEST_F(DispatchLoopTest, StepsHandledInOnePassAndZeroDelay) {
    struct Case {
        const char* delay;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        // Both steps arrive before one pass: the first task is cancelled before it could fire.
        {"300",
         {"KEY_DOWN(1) succeeded", "KEY_DOWN(2) succeeded", "KEY_UP(1) cancelled",
          "KEY_UP(2) succeeded"}},
        // Delay 0: the later step of the same pass still cancels the first task first.
        {"0",
         {"KEY_DOWN(1) succeeded", "KEY_DOWN(2) succeeded", "KEY_UP(1) cancelled",
          "KEY_UP(2) succeeded"}},
        // A negative delay counts as zero.
        {"-5",
         {"KEY_DOWN(1) succeeded", "KEY_DOWN(2) succeeded", "KEY_UP(1) cancelled",
          "KEY_UP(2) succeeded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        keys_.clear();
        setDelay(c.delay);
        run([](std::uint16_t port) {
            sendSteps(port, {R"({"stepCount": 1})", R"({"stepCount": 2})"}, 0ms);
        }, 600ms, true);
        EXPECT_EQ(c.keys, keyTexts());
    }
}

TEST_F(DispatchLoopTest, FailedKeyDownStillSchedulesItsKeyUp) {
    setDelay("200");
    const testkeyboard::EmulateResult failing(7);
    run([](std::uint16_t port) { sendSteps(port, {R"({"stepCount": 5})"}, 0ms); }, 500ms);
    EXPECT_EQ((std::vector<std::string>{"KEY_DOWN(5) failed", "KEY_UP(5) failed"}), keyTexts());
}

TEST_F(DispatchLoopTest, UnreadableDelayEndsTheLoopAfterTheKeyDown) {
    setDelay("abc");
    shell::Scheduler scheduler;
    shell::UiShell ui(scheduler);
    App app(ui, WsAddress{"127.0.0.1", 0});
    const log::Capture capture([this](bool, std::string_view line) { record(line); });
    std::thread client([&] {
        try {
            if (const auto port = AppTestAccess::stepPort(app)) {
                sendSteps(*port, {R"({"stepCount": 1})", R"({"stepCount": 2})"}, 0ms);
            }
        } catch (const boost::system::system_error&) {
            // The server may close first: the loop has already ended.
        }
    });
    EXPECT_THROW(AppTestAccess::runDispatchLoop(app), mallorin::ValueError);
    app.stopStepServer();
    client.join();
    EXPECT_EQ((std::vector<std::string>{"KEY_DOWN(1) succeeded"}), keyTexts());
}

}  // namespace
}  // namespace tarnwick
