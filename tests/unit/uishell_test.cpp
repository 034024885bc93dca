// The UI shell with real clients: HTTP requests and bridge WebSockets from Beast clients on their
// own threads while the test's main thread runs the scheduler, browsers started through
// TARNWICK_BROWSER, and bridge.js in Debian's headless Chromium.

#include "shell/uishell.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mallorin/errors.hpp>
#include <map>
#include <sstream>
#include <thread>

#include "platform/browsersearch.hpp"
#include "shell/browser.hpp"
#include "testsupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tarnwick::shell::PageId;
using tarnwick::shell::Scheduler;
using tarnwick::shell::StartOptions;
using tarnwick::shell::StartPage;
using tarnwick::shell::UiShell;

/// Runs `work` on a thread of its own while the main thread serves; returns its result.
template <class Work>
auto onThread(Scheduler& scheduler, Work work) -> decltype(work()) {
    auto done = std::async(std::launch::async, std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done.wait_for(0ms) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::cerr << "A client did not finish within 60 s\n";
            std::abort();  // the thread cannot be joined: end the run loudly
        }
        scheduler.sleep(5ms);
    }
    return done.get();
}

/// Serves until `condition` holds (at most `limit`); whether it holds.
template <class Condition>
bool serveUntil(Scheduler& scheduler, Condition condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        scheduler.sleep(10ms);
    }
    return condition();
}

struct Reply {
    unsigned status = 0;
    std::string contentType;
    std::string contentLength;
    std::string body;
};

/// Sends `request` as raw bytes (so that any target and any headers can be tried) and reads the
/// response. For HEAD requests the body is not read.
Reply rawRequest(std::uint16_t port, const std::string& request, bool head = false) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket, buffer, parser);
    const auto& response = parser.get();
    return {response.result_int(), std::string(response[http::field::content_type]),
            std::string(response[http::field::content_length]), response.body()};
}

std::string requestText(const std::string& method, const std::string& target,
                        const std::optional<std::string>& host) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    if (host) {
        text += "Host: " + *host + "\r\n";
    }
    return text + "Connection: close\r\n\r\n";
}

/// One page's bridge connection, as a Beast client. Blocking: use it through onThread().
class PageClient {
public:
    /// Opens /bridge with the given Origin (none when absent) and Host; the handshake's HTTP
    /// status (101 when accepted).
    unsigned connect(std::uint16_t port, const std::optional<std::string>& origin,
                     std::string host = "") {
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.set_option(
            websocket::stream_base::decorator([origin](websocket::request_type& request) {
                if (origin) {
                    request.set(http::field::origin, *origin);
                }
            }));
        websocket::response_type response;
        beast::error_code error;
        ws_.handshake(response, host.empty() ? "127.0.0.1:" + std::to_string(port) : host,
                      "/bridge", error);
        return response.result_int();
    }

    void send(const std::string& text, bool binary = false) {
        ws_.binary(binary);
        ws_.write(asio::buffer(text));
    }

    /// The next message; throws when the connection ends instead.
    std::string read() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    void close() { ws_.close(websocket::close_code::normal); }

private:
    asio::io_context io_;                     ///< the client's own loop (blocking calls)
    websocket::stream<tcp::socket> ws_{io_};  ///< the connection
};

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

#ifndef _WIN32
void writeScript(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}
#endif

/// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        tarnwick::testsupport::setEnvironment(name_, value);
    }
    const char* name_;                ///< the variable
    std::optional<std::string> old_;  ///< its value before the test
};

const fs::path FIXTURE_FOLDER = fs::path(__FILE__).parent_path() / "fixtures-ui";

/// A served shell on a free port, without a window. The UI folder is a copy of the fixture page
/// with a few more files; a secret lies next to it, reachable only through links that point out
/// (where links can be made: not with mingw-w64's library on Windows).
class UiShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.emplace("uishell");
        root_ = tree_->path();
        ui_ = root_ / "ui";
        fs::copy(FIXTURE_FOLDER, ui_, fs::copy_options::recursive);
        for (const char* name : {"module.mjs", "logo.svg", "icon.png", "favicon.ico", "data.json",
                                 "page.js.map", "font.woff2", "notes.txt"}) {
            writeFile(ui_ / name, std::string("content of ") + name);
        }
        writeFile(root_ / "outside" / "secret.txt", "SECRET");
        links_ =
            tarnwick::testsupport::makeSymlink("../outside/secret.txt", ui_ / "link-out.txt") &&
            tarnwick::testsupport::makeSymlink("../outside", ui_ / "dir-out", true);

        shell_.init(ui_);
        shell_.expose("add", [](const rapidjson::Value& args) {
            return std::to_string(args[0].GetInt64() + args[1].GetInt64());
        });
        shell_.expose("fail", [](const rapidjson::Value&) -> std::string {
            throw mallorin::ValueError("The setting \"block-key\" is \"maybe\"");
        });
        shell_.expose("threadCheck", [](const rapidjson::Value&) {
            return std::this_thread::get_id() == MAIN_THREAD ? std::string("true")
                                                             : std::string("false");
        });
        shell_.expose("notJson", [](const rapidjson::Value&) { return std::string("{oops"); });
        shell_.expose("report", [this](const rapidjson::Value& args) {
            reports_[args[0].GetString()] = args[1].IsString()  ? args[1].GetString()
                                            : args[1].IsInt64() ? std::to_string(args[1].GetInt64())
                                                                : "?";
            return std::string("null");
        });
        options_.port = 0;
        options_.openWindow = false;
        options_.closeCallback = [this](PageId closed, const std::vector<PageId>& stillOpen) {
            closes_.emplace_back(closed, stillOpen);
        };
        shell_.start(std::string("index.html"), options_);
        port_ = shell_.port();
        ASSERT_NE(port_, 0);
    }

    Reply get(const std::string& target, std::optional<std::string> host = std::nullopt,
              const std::string& method = "GET") {
        const std::string text =
            requestText(method, target, host ? host : "127.0.0.1:" + std::to_string(port_));
        return onThread(scheduler_, [&] { return rawRequest(port_, text, method == "HEAD"); });
    }

    std::string own() const { return "http://127.0.0.1:" + std::to_string(port_); }

    static inline const std::thread::id MAIN_THREAD = std::this_thread::get_id();

    std::optional<tarnwick::testsupport::TempFolder> tree_;       ///< owns the temporary tree
    fs::path root_;                                               ///< the temporary tree
    bool links_ = false;                                          ///< the links out exist
    fs::path ui_;                                                 ///< the UI folder
    Scheduler scheduler_;                                         ///< the test's main thread loop
    UiShell shell_{scheduler_};                                   ///< the shell under test
    StartOptions options_;                                        ///< how it was started
    std::uint16_t port_ = 0;                                      ///< where it listens
    std::vector<std::pair<PageId, std::vector<PageId>>> closes_;  ///< close callbacks seen
    std::map<std::string, std::string> reports_;                  ///< what the page reported
};

TEST_F(UiShellTest, ServesTheFolderWithContentTypes) {
    const struct {
        const char* target;
        const char* type;
        const char* file;  // whose content is the body
    } cases[] = {
        {"/", "text/html; charset=utf-8", "index.html"},
        {"/index.html", "text/html; charset=utf-8", "index.html"},
        {"/sub/", "text/html; charset=utf-8", "sub/index.html"},
        {"/page.js", "text/javascript; charset=utf-8", "page.js"},
        {"/page.js?v=2", "text/javascript; charset=utf-8", "page.js"},
        {"/module.mjs", "text/javascript; charset=utf-8", "module.mjs"},
        {"/style.css", "text/css; charset=utf-8", "style.css"},
        {"/logo.svg", "image/svg+xml", "logo.svg"},
        {"/icon.png", "image/png", "icon.png"},
        {"/favicon.ico", "image/x-icon", "favicon.ico"},
        {"/data.json", "application/json", "data.json"},
        {"/page.js.map", "application/json", "page.js.map"},
        {"/font.woff2", "font/woff2", "font.woff2"},
        {"/notes.txt", "text/plain; charset=utf-8", "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = get(c.target);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.contentType, c.type);
        EXPECT_EQ(reply.body, readFile(ui_ / c.file));
    }
}

TEST_F(UiShellTest, ServesBridgeScriptHeadAndRefusesOtherMethods) {
    const Reply script = get("/bridge.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");
    EXPECT_NE(script.body.find("globalThis.bridge"), std::string::npos);

    const Reply head = get("/index.html", std::nullopt, "HEAD");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.contentLength, std::to_string(fs::file_size(ui_ / "index.html")));
    EXPECT_TRUE(head.body.empty());

    const struct {
        const char* method;
        const char* target;
        unsigned status;
    } cases[] = {
        {"POST", "/index.html", 405},  {"PUT", "/index.html", 405}, {"DELETE", "/index.html", 405},
        {"GET", "/missing.html", 404}, {"GET", "/sub", 404},  // a folder is no file
        {"GET", "/bridge", 426},                              // the bridge speaks WebSocket only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        EXPECT_EQ(get(c.target, std::nullopt, c.method).status, c.status);
    }
}

TEST_F(UiShellTest, NeverServesAnythingOutsideTheFolder) {
    const std::string secret = (root_ / "outside" / "secret.txt").string();
    const struct {
        std::string target;
        unsigned status;
    } cases[] = {
        {"/../outside/secret.txt", 403},
        {"/sub/../../outside/secret.txt", 403},
        {"/%2e%2e/outside/secret.txt", 403},
        {"/%2E%2E/outside/secret.txt", 403},
        {"/..%2foutside%2fsecret.txt", 403},
        {"/..\\outside\\secret.txt", 403},
        {"/%5c..%5coutside%5csecret.txt", 403},
        {"/link-out.txt", 403},        // a link that points out of the folder
        {"/dir-out/secret.txt", 403},  // a folder link that points out
        {"/index.html%00.txt", 403},
        {"/C:/Windows/win.ini", 403},
        {"http://127.0.0.1/../outside/secret.txt", 403},  // absolute form
#ifdef _WIN32
        {secret, 403},  // an absolute path holds a drive and backslashes, refused
        {"/" + secret, 403},
#else
        {secret, 404},  // an absolute path is a path inside the folder
        {"/" + secret, 404},
#endif
    };
    for (const auto& c : cases) {
        if (!links_ && (c.target == "/link-out.txt" || c.target == "/dir-out/secret.txt")) {
            continue;
        }
        SCOPED_TRACE(c.target);
        const Reply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    }
}

TEST_F(UiShellTest, APartialRequestHoldsUpNobody) {
    asio::io_context io;
    tcp::socket slow(io);
    onThread(scheduler_, [&] {
        slow.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(slow, asio::buffer(std::string("GET /index.html HTTP/1.1\r\nHost: 127.0")));
    });
    EXPECT_EQ(get("/index.html").status, 200u);
    PageClient page;
    EXPECT_EQ(onThread(scheduler_, [&] { return page.connect(port_, own()); }), 101u);
}

TEST_F(UiShellTest, AnswersOnlyRequestsForItsOwnHost) {
    const std::string port = std::to_string(port_);
    const struct {
        std::optional<std::string> host;
        unsigned status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost:" + port, 200},     // host names are case-insensitive
        {"evil.example:" + port, 421},  // DNS rebinding
        {"127.0.0.1.nip.io:" + port, 421},
        {"127.0.0.1", 421},  // the port is part of it
        {"localhost", 421},
        {"127.0.0.1:" + std::to_string(port_ == 1 ? 2 : 1), 421},
        {"localhost:3000", 421},  // a development server's only with its page
        {"[::1]:" + port, 421},
        {"", 421},
        {std::nullopt, 421},  // no Host at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        const std::string text = requestText("GET", "/index.html", c.host);
        const Reply reply = onThread(scheduler_, [&] { return rawRequest(port_, text); });
        EXPECT_EQ(reply.status, c.status);
    }
    // The bridge is checked the same way before its Origin.
    PageClient page;
    EXPECT_EQ(
        onThread(scheduler_, [&] { return page.connect(port_, own(), "evil.example:" + port); }),
        421u);
}

TEST_F(UiShellTest, BridgeAcceptsOnlyItsOwnOrigins) {
    const std::string port = std::to_string(port_);
    const std::string otherPort = std::to_string(port_ == 1 ? 2 : port_ - 1);
    struct Case {
        std::optional<std::string> origin;
        unsigned fileStart;  // with the start page index.html
        unsigned devStart;   // with the start page on port 3000 (development server)
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port, 101, 101},
        {"http://localhost:" + port, 101, 101},
        {"http://localhost:3000", 403, 101},
        {"http://127.0.0.1:3000", 403, 101},
        {"http://localhost:3001", 403, 403},
        {"http://127.0.0.1:" + otherPort, 403, 403},
        {"https://127.0.0.1:" + port, 403, 403},
        {"http://evil.example", 403, 403},
        {"http://127.0.0.1:" + port + ".evil.example", 403, 403},
        {"null", 403, 403},
        {"", 403, 403},
        {std::nullopt, 403, 403},  // no Origin: not a page of ours
    };
    for (const bool dev : {false, true}) {
        if (dev) {
            shell_.start(std::uint16_t{3000}, options_);  // a retry reuses the running server
            ASSERT_EQ(shell_.port(), port_);
            EXPECT_EQ(shell_.startUrl(), "http://localhost:3000/");
        } else {
            EXPECT_EQ(shell_.startUrl(), own() + "/index.html");
        }
        for (const auto& c : cases) {
            SCOPED_TRACE((dev ? "dev start, " : "file start, ") + c.origin.value_or("(none)"));
            PageClient page;
            const unsigned status =
                onThread(scheduler_, [&] { return page.connect(port_, c.origin); });
            EXPECT_EQ(status, dev ? c.devStart : c.fileStart);
            if (status == 101) {
                onThread(scheduler_, [&] { page.close(); });
            }
        }
    }
    // With the development server's page its proxy may pass its own Host along.
    EXPECT_EQ(get("/index.html", "localhost:3000").status, 200u);
}

TEST_F(UiShellTest, CallsExposedFunctionsOnTheMainThread) {
    PageClient page;
    ASSERT_EQ(onThread(scheduler_, [&] { return page.connect(port_, own()); }), 101u);
    const struct {
        std::string message;
        std::string reply;
    } cases[] = {
        {R"({"call": 1, "name": "add", "args": [2, 3]})", R"({"return":1,"value":5})"},
        {R"({"call": 2, "name": "fail", "args": []})",
         R"({"return":2,"error":"The setting \"block-key\" is \"maybe\""})"},
        {R"({"call": 3, "name": "missing", "args": []})",
         R"({"return":3,"error":"There is no exposed function \"missing\""})"},
        {R"({"call": 4, "name": "threadCheck", "args": []})", R"({"return":4,"value":true})"},
        {R"({"call": 5, "name": "notJson", "args": []})",
         R"({"return":5,"error":"The function \"notJson\" returned no JSON"})"},
        {R"({"call": 6, "name": 42})",
         R"({"return":6,"error":"The call has no function \"name\" text"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(onThread(scheduler_,
                           [&] {
                               page.send(c.message);
                               return page.read();
                           }),
                  c.reply);
    }
    // Messages without an id, and binary ones, are dropped: the next reply is the next call's.
    const std::string reply = onThread(scheduler_, [&] {
        page.send("not json");
        page.send(R"({"name": "add", "args": [1, 1]})");
        page.send(R"({"call": 7, "name": "add", "args": [1, 1]})", true);
        page.send(R"({"call": 8, "name": "add", "args": [4, 4]})");
        return page.read();
    });
    EXPECT_EQ(reply, R"({"return":8,"value":8})");
    EXPECT_TRUE(closes_.empty());  // a failing function closes nothing
}

TEST_F(UiShellTest, MessagesOverTheLimitEndOnlyThatPage) {
    PageClient big;
    PageClient other;
    ASSERT_EQ(onThread(scheduler_, [&] { return big.connect(port_, own()); }), 101u);
    ASSERT_EQ(onThread(scheduler_, [&] { return other.connect(port_, own()); }), 101u);
    const bool ended = onThread(scheduler_, [&] {
        big.send(std::string(70 * 1024, ' '));
        try {
            big.read();
            return false;
        } catch (const std::exception&) {
            return true;
        }
    });
    EXPECT_TRUE(ended);
    ASSERT_TRUE(serveUntil(scheduler_, [&] { return !closes_.empty(); }));
    EXPECT_EQ(closes_[0].second.size(), 1u);
    EXPECT_EQ(onThread(scheduler_,
                       [&] {
                           other.send(R"({"call": 1, "name": "add", "args": [1, 2]})");
                           return other.read();
                       }),
              R"({"return":1,"value":3})");
}

TEST_F(UiShellTest, CallPageReachesEveryOpenPage) {
    shell_.callPage("onConnected", "[]");  // no page yet: nothing happens
    scheduler_.poll();

    PageClient first;
    PageClient second;
    ASSERT_EQ(onThread(scheduler_, [&] { return first.connect(port_, own()); }), 101u);
    ASSERT_EQ(onThread(scheduler_, [&] { return second.connect(port_, own()); }), 101u);
    shell_.callPage("onDataReceived", "[12]");
    shell_.callPage("onDisconnected", "[]");
    for (PageClient* page : {&first, &second}) {
        EXPECT_EQ(onThread(scheduler_, [&] { return page->read(); }),
                  R"({"callback":"onDataReceived","args":[12]})");
        EXPECT_EQ(onThread(scheduler_, [&] { return page->read(); }),
                  R"({"callback":"onDisconnected","args":[]})");
    }
    // Arguments that are no JSON array are the caller's mistake.
    EXPECT_THROW(shell_.callPage("f", "12"), std::invalid_argument);
}

TEST_F(UiShellTest, ReportsClosedPagesAfterTheGracePeriod) {
    PageClient first;
    PageClient second;
    ASSERT_EQ(onThread(scheduler_, [&] { return first.connect(port_, own()); }), 101u);
    ASSERT_EQ(onThread(scheduler_, [&] { return second.connect(port_, own()); }), 101u);

    onThread(scheduler_, [&] { first.close(); });
    ASSERT_TRUE(serveUntil(scheduler_, [&] { return closes_.size() == 1; }));
    const PageId firstId = closes_[0].first;
    ASSERT_EQ(closes_[0].second.size(), 1u);
    const PageId secondId = closes_[0].second[0];
    EXPECT_NE(firstId, secondId);

    onThread(scheduler_, [&] { second.close(); });
    ASSERT_TRUE(serveUntil(scheduler_, [&] { return closes_.size() == 2; }));
    EXPECT_EQ(closes_[1].first, secondId);
    EXPECT_TRUE(closes_[1].second.empty());
}

TEST_F(UiShellTest, AReloadIsNoClose) {
    PageClient before;
    PageClient after;
    ASSERT_EQ(onThread(scheduler_, [&] { return before.connect(port_, own()); }), 101u);
    // The page goes and comes back at once, as a reload does.
    const unsigned status = onThread(scheduler_, [&] {
        before.close();
        return after.connect(port_, own());
    });
    ASSERT_EQ(status, 101u);
    ASSERT_TRUE(serveUntil(scheduler_, [&] { return !closes_.empty(); }));
    ASSERT_EQ(closes_.size(), 1u);
    ASSERT_EQ(closes_[0].second.size(), 1u);
    EXPECT_NE(closes_[0].second[0], closes_[0].first);
}

TEST_F(UiShellTest, ABlockingStartServesUntilTheLastPageCloses) {
    PageClient page;
    auto client = std::async(std::launch::async, [&] {
        const unsigned status = page.connect(port_, own());
        page.close();
        return status;
    });
    StartOptions blocking = options_;
    blocking.block = true;
    shell_.start(std::string("index.html"), blocking);
    EXPECT_EQ(client.get(), 101u);
    ASSERT_EQ(closes_.size(), 1u);
    EXPECT_TRUE(closes_[0].second.empty());
}

TEST(UiShellStart, ListenFailureIsASystemError) {
    Scheduler scheduler;
    UiShell first(scheduler);
    StartOptions options;
    options.port = 0;
    options.openWindow = false;
    first.start(std::string("index.html"), options);
    UiShell second(scheduler);
    options.port = first.port();
    EXPECT_THROW(second.start(std::string("index.html"), options), std::system_error);
    EXPECT_EQ(second.port(), 0);
}

TEST(UiShellStart, ExposedNamesKeepTheirOrder) {
    Scheduler scheduler;
    UiShell shell(scheduler);
    for (const char* name :
         {"getConnectionInfo", "getKbBlockKey", "setKbBlockKey", "getKbBlockKey"}) {
        shell.expose(name, [](const rapidjson::Value&) { return std::string("null"); });
    }
    EXPECT_EQ(shell.exposedNames(),
              (std::vector<std::string>{"getConnectionInfo", "getKbBlockKey", "setKbBlockKey"}));
}

#ifndef _WIN32  // shell scripts as browsers; on Windows platform_test starts a program instead
/// Browsers started through TARNWICK_BROWSER, with a profile folder under a temporary
/// XDG_CACHE_HOME.
class BrowserLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "browser-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        cache_.emplace("XDG_CACHE_HOME", (root_ / "cache").string());
        options_.port = 0;
        options_.openWindow = true;
        options_.closeCallback = [this](PageId, const std::vector<PageId>& stillOpen) {
            lastStillOpen_ = stillOpen;
            ++closes_;
        };
    }
    void TearDown() override { fs::remove_all(root_); }

    /// Whether this process has no child left, running or ended (looked at without reaping).
    static bool noChildren() {
        errno = 0;
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    }

    fs::path root_;                   ///< scripts and the cache folder
    std::optional<ScopedEnv> cache_;  ///< XDG_CACHE_HOME for the profile folder
    Scheduler scheduler_;
    UiShell shell_{scheduler_};
    StartOptions options_;
    int closes_ = 0;                     ///< close callbacks seen
    std::vector<PageId> lastStillOpen_;  ///< the last one's open pages
};

TEST_F(BrowserLaunchTest, BrowsersThatCannotOpenAWindowAreSystemErrors) {
    writeScript(root_ / "crash", "exit 3\n");
    writeScript(root_ / "killed", "kill -9 $$\n");
    writeFile(root_ / "not-executable", "#!/bin/sh\nexit 0\n");
    const struct {
        std::string browser;
        const char* message;  // a part of what()
    } cases[] = {
        {(root_ / "missing").string(), "named by TARNWICK_BROWSER was not found"},
        {(root_ / "not-executable").string(), "named by TARNWICK_BROWSER was not found"},
        {"no-such-browser-anywhere", "named by TARNWICK_BROWSER was not found"},
        {"/bin/false", "/bin/false exited with status 1 before opening a window"},
        {(root_ / "crash").string(), "crash exited with status 3 before opening a window"},
        {(root_ / "killed").string(), "killed was ended by signal 9 before opening a window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browser);
        ScopedEnv browser("TARNWICK_BROWSER", c.browser);
        try {
            shell_.start(std::string("index.html"), options_);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
        }
        EXPECT_NE(shell_.port(), 0);  // the server runs all the same: a retry reuses it
    }
}

TEST_F(BrowserLaunchTest, StartsTheBrowserWithTheAppWindowArguments) {
    // Records its arguments, its standard output and the sockets it holds, stays a little (as a
    // browser would), then ends.
    const fs::path recorded = root_ / "arguments";
    const fs::path details = root_ / "details";
    writeScript(root_ / "browser",
                "printf '%s\\n' \"$@\" > '" + recorded.string() + "'\n" +
                    "out=$(readlink /proc/$$/fd/1)\necho \"$out\" > '" + details.string() + "'\n" +
                    "ls -l /proc/$$/fd | grep -c socket >> '" + details.string() + "'\n" +
                    "echo chatter\necho noise >&2\nsleep 2\n");
    ScopedEnv browser("TARNWICK_BROWSER", (root_ / "browser").string());
    shell_.start(std::string("index.html"), options_);
    const std::string port = std::to_string(shell_.port());
    EXPECT_EQ(shell_.startUrl(), "http://127.0.0.1:" + port + "/index.html");
    EXPECT_EQ(readFile(recorded), "--app=http://127.0.0.1:" + port +
                                      "/index.html\n"
                                      "--window-size=326,575\n"
                                      "--user-data-dir=" +
                                      (root_ / "cache" / "tarnwick" / "browser-profile").string() +
                                      "\n"
                                      "--no-first-run\n"
                                      "--no-default-browser-check\n"
                                      "--disable-background-networking\n"
                                      "--disable-sync\n");
    // Its output goes nowhere, and it holds none of our sockets (the UI server's among them).
    EXPECT_EQ(readFile(details), "/dev/null\n0\n");

    // The development server's page, in the second window mode.
    options_.mode = "chrome-app";
    shell_.start(std::uint16_t{3000}, options_);
    EXPECT_NE(readFile(recorded).find("--app=http://localhost:3000/\n"), std::string::npos);

    // Browsers that end later are reaped while the loop runs.
    EXPECT_TRUE(serveUntil(scheduler_, noChildren));
}

TEST_F(BrowserLaunchTest, ABrowserThatHandsTheWindowOnIsASuccess) {
    // Chrome ends with 0 at once when a browser with the same profile already runs.
    ScopedEnv browser("TARNWICK_BROWSER", "/bin/true");
    EXPECT_NO_THROW(shell_.start(std::string("index.html"), options_));
    EXPECT_TRUE(noChildren());  // reaped already
}

TEST_F(BrowserLaunchTest, SearchesThePathForChromeAndEdge) {
    ScopedEnv noBrowser("TARNWICK_BROWSER", std::nullopt);
    const fs::path bin = root_ / "bin";
    const fs::path recorded = root_ / "started";
    for (const char* name : {"chromium", "chromium-browser", "microsoft-edge"}) {
        writeScript(bin / name, "echo " + std::string(name) + " > '" + recorded.string() + "'\n");
    }
    {
        ScopedEnv path("PATH", (root_ / "empty").string() + "::" + bin.string());
        EXPECT_EQ(tarnwick::platform::installedBrowsers("chrome"),
                  (std::vector<fs::path>{bin / "chromium", bin / "chromium-browser"}));
        EXPECT_EQ(tarnwick::platform::installedBrowsers("chrome-app"),
                  (std::vector<fs::path>{bin / "microsoft-edge", bin / "chromium",
                                         bin / "chromium-browser"}));
        shell_.start(std::string("index.html"), options_);
        EXPECT_EQ(readFile(recorded), "chromium\n");
        options_.mode = "chrome-app";
        shell_.start(std::string("index.html"), options_);
        EXPECT_EQ(readFile(recorded), "microsoft-edge\n");
    }
    ScopedEnv path("PATH", (root_ / "empty").string());
    options_.mode = "chrome";
    try {
        shell_.start(std::string("index.html"), options_);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_STREQ(error.what(), "No Chrome or Chromium browser found");
    }
    options_.mode = "chrome-app";
    EXPECT_THROW(shell_.start(std::string("index.html"), options_), std::system_error);
}

TEST_F(BrowserLaunchTest, BridgeScriptWorksInHeadlessChromium) {
    const fs::path chromium = "/usr/bin/chromium";
    if (!fs::exists(chromium)) {
        GTEST_SKIP() << "no " << chromium;
    }
    // The window is the fixture page, opened by the launcher in a headless Chromium.
    const fs::path pidFile = root_ / "pid";
    writeScript(root_ / "headless", "echo $$ > '" + pidFile.string() + "'\nexec " +
                                        chromium.string() +
                                        " --headless --no-sandbox --disable-gpu \"$@\"\n");
    ScopedEnv browser("TARNWICK_BROWSER", (root_ / "headless").string());
    std::map<std::string, std::string> reports;
    shell_.init(FIXTURE_FOLDER);
    shell_.expose("add", [](const rapidjson::Value& args) {
        return std::to_string(args[0].GetInt64() + args[1].GetInt64());
    });
    shell_.expose("fail", [](const rapidjson::Value&) -> std::string {
        throw mallorin::ValueError("The setting \"block-key\" is \"maybe\"");
    });
    shell_.expose("report", [&reports](const rapidjson::Value& args) {
        reports[args[0].GetString()] = args[1].IsString()  ? args[1].GetString()
                                       : args[1].IsInt64() ? std::to_string(args[1].GetInt64())
                                                           : "?";
        return std::string("null");
    });
    shell_.start(std::string("index.html"), options_);

    ASSERT_TRUE(serveUntil(
        scheduler_, [&] { return reports.size() == 3; }, 60s))
        << reports.size() << " reports";
    EXPECT_EQ(reports["add"], "5");
    EXPECT_EQ(reports["fail"], "The setting \"block-key\" is \"maybe\"");
    EXPECT_EQ(reports["missing"], "There is no exposed function \"missing\"");

    shell_.callPage("ping", R"(["hello"])");
    ASSERT_TRUE(serveUntil(scheduler_, [&] { return reports.count("ping") == 1; }));
    EXPECT_EQ(reports["ping"], "hello");

    // Closing the browser closes the page: reported after the grace period, nothing open.
    const pid_t pid = std::stoi(readFile(pidFile));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(serveUntil(
        scheduler_, [&] { return closes_ == 1; }, 30s));
    EXPECT_TRUE(lastStillOpen_.empty());
}
#endif

}  // namespace
