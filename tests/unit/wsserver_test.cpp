#include "wsserver.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"

namespace tarnwick {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

/// Timings for tests that are not about keep-alive: no ping interferes with a client that is
/// not reading at the moment.
WSServer::Options quietOptions() {
    WSServer::Options options;
    options.pingInterval = 60s;
    options.pingTimeout = 60s;
    return options;
}

/// The log lines written while alive. Step server lines on standard output lose their time
/// stamp (which is checked); lines on standard error are kept whole.
class LogLines {
public:
    LogLines()
        : capture_([this](bool isError, std::string_view line) {
              const std::lock_guard lock(mutex_);
              (isError ? err_ : out_).emplace_back(line);
          }) {}

    std::vector<std::string> out() const {
        std::vector<std::string> texts;
        const std::lock_guard lock(mutex_);
        for (const std::string& line : out_) {
            texts.push_back(stamped(line) ? line.substr(STAMP.size()) : "NO TIME STAMP: " + line);
        }
        return texts;
    }

    std::vector<std::string> err() const {
        const std::lock_guard lock(mutex_);
        return err_;
    }

    /// Waits until at least `count` lines went to standard output.
    std::vector<std::string> waitForOut(std::size_t count,
                                        std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return out();
    }

private:
    /// The shape of the time stamp and the three blanks after it.
    static constexpr std::string_view STAMP = "00-00-00.000000   ";

    static bool stamped(std::string_view line) {
        if (line.size() < STAMP.size()) {
            return false;
        }
        for (std::size_t i = 0; i < STAMP.size(); ++i) {
            const bool digit = line[i] >= '0' && line[i] <= '9';
            if (STAMP[i] == '0' ? !digit : line[i] != STAMP[i]) {
                return false;
            }
        }
        return true;
    }

    mutable std::mutex mutex_;      ///< guards the lines
    std::vector<std::string> out_;  ///< standard output lines
    std::vector<std::string> err_;  ///< standard error lines
    log::Capture capture_;          ///< last: stops capturing before the lines go
};

std::string describe(const ServerEvent& event) {
    if (std::holds_alternative<Connected>(event)) {
        return "Connected";
    }
    if (std::holds_alternative<Disconnected>(event)) {
        return "Disconnected";
    }
    return "DataReceived " + toLineText(std::get<DataReceived>(event).stepCount());
}

/// Takes events until `count` arrived or `timeout` passed, then for a short while more, so that
/// an event too many shows.
std::vector<ServerEvent> takeEvents(WSServer& server, std::size_t count,
                                    std::chrono::milliseconds timeout = 10s) {
    std::vector<ServerEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto settle = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < std::min(deadline, settle)) {
        if (auto event = server.getQueueItem()) {
            events.push_back(std::move(*event));
            if (events.size() >= count && settle == std::chrono::steady_clock::time_point::max()) {
                settle = std::chrono::steady_clock::now() + 200ms;
            }
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return events;
}

std::vector<std::string> takeEventNames(WSServer& server, std::size_t count,
                                        std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> names;
    for (const ServerEvent& event : takeEvents(server, count, timeout)) {
        names.push_back(describe(event));
    }
    return names;
}

/// Waits for the server thread to end; false when it did not end within `timeout`.
bool joinWithin(WSServer& server, std::chrono::seconds timeout) {
    auto joined = std::async(std::launch::async, [&] { server.join(); });
    return joined.wait_for(timeout) == std::future_status::ready;
}

/// A Beast WebSocket client. Connecting and writing block; reading runs with a time limit.
class Client {
public:
    explicit Client(std::uint16_t port, const std::string& path = "/",
                    const char* host = "127.0.0.1")
        : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(net::ip::make_address(host), port));
        ws_.handshake(std::string(host) + ":" + std::to_string(port), path);
    }

    void sendText(std::string_view text) {
        ws_.text(true);
        ws_.write(net::buffer(text));
    }

    void sendBinary(std::string_view bytes) {
        ws_.binary(true);
        ws_.write(net::buffer(bytes));
    }

    /// Sends and ignores a failure: the server may already have closed the connection.
    void trySendText(std::string_view text) {
        beast::error_code ignored;
        ws_.text(true);
        ws_.write(net::buffer(text), ignored);
    }

    void close(websocket::close_reason reason = websocket::close_code::normal) {
        ws_.close(reason);
    }

    /// Reads (answering pings) until the connection ends; the error that ended it, or
    /// "timed out". After websocket::error::closed, reason() holds the server's close frame.
    beast::error_code readUntilEnd(std::chrono::milliseconds timeout = 10s) {
        beast::error_code result = beast::error::timeout;
        std::function<void()> next = [&] {
            ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
                buffer_.consume(buffer_.size());
                if (ec) {
                    result = ec;
                    return;
                }
                next();
            });
        };
        next();
        ioc_.restart();
        ioc_.run_for(timeout);
        return result;
    }

    websocket::close_reason reason() const { return ws_.reason(); }

private:
    net::io_context ioc_;                ///< runs the reads
    websocket::stream<tcp::socket> ws_;  ///< the connection
    beast::flat_buffer buffer_;          ///< incoming messages, discarded
};

/// A TCP client that speaks WebSocket only as far as the opening handshake, done by hand, and
/// then never answers anything: a step client that has vanished without closing.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }

    /// Sends the opening handshake and reads the answer's header; its status line.
    std::string upgrade(const std::string& path = "/raw") {
        const std::string request = "GET " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        return send(request);
    }

    /// Sends `request` and reads an HTTP answer's header; its status line.
    std::string send(const std::string& request) {
        net::write(socket_, net::buffer(request));
        net::streambuf answer;
        net::read_until(socket_, answer, "\r\n\r\n");
        std::string text(net::buffers_begin(answer.data()), net::buffers_end(answer.data()));
        return text.substr(0, text.find("\r\n"));
    }

    /// Reads and discards until the server ends the connection; false when it did not within
    /// `timeout`.
    bool waitClosedByServer(std::chrono::milliseconds timeout = 10s) {
        bool closed = false;
        std::array<char, 512> data;
        std::function<void()> next = [&] {
            socket_.async_read_some(net::buffer(data), [&](beast::error_code ec, std::size_t) {
                if (ec) {
                    closed = true;
                    return;
                }
                next();
            });
        };
        next();
        ioc_.restart();
        ioc_.run_for(timeout);
        return closed;
    }

    /// Ends the TCP connection at once, without a closing handshake.
    void abort() {
        socket_.set_option(net::socket_base::linger(true, 0));
        socket_.close();
    }

    void close() { socket_.close(); }

    void write(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }

private:
    net::io_context ioc_;  ///< runs the reads
    tcp::socket socket_;   ///< the connection
};

class WSServerTest : public ::testing::Test {
protected:
    /// Starts a server on a free port of the loopback address.
    std::uint16_t startServer(WSServer::Options options = quietOptions()) {
        server_ = std::make_unique<WSServer>(WsAddress{"127.0.0.1", 0}, options);
        server_->start();
        const auto port = server_->waitListening(10s);
        EXPECT_TRUE(port.has_value());
        return port.value_or(0);
    }

    WSServer& server() { return *server_; }

    LogLines log_;                      ///< alive as long as the server
    std::unique_ptr<WSServer> server_;  ///< the server under test
};

std::string hex(std::string_view bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

/// Runs the python step client; its output.
std::string runPythonClient(const std::string& uri, double holdSeconds,
                            const std::vector<std::pair<char, std::string>>& messages) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "wsserver_client.py";
    std::string command = "/usr/bin/python3 '" + script.string() + "' '" + uri + "' --hold " +
                          std::to_string(holdSeconds);
    for (const auto& [kind, data] : messages) {
        command += std::string(" ") + kind + ":" + hex(data);
    }
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "cannot run " + command;
    }
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    const int status = ::pclose(pipe);
    return status == 0 ? output : output + "exit status " + std::to_string(status);
}

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

TEST_F(WSServerTest, PythonClientStepsThenNormalClose) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows program under Wine cannot start the system's /usr/bin/python3";
#endif
    // Pings every 100 ms while the client stays connected: a client that answers them is kept.
    WSServer::Options options;
    options.pingInterval = 100ms;
    options.pingTimeout = 500ms;
    const std::uint16_t port = startServer(options);

    const std::string output =
        runPythonClient("ws://127.0.0.1:" + std::to_string(port) + "/any/path?x=1", 1.5,
                        {{'t', R"({"stepCount": 1})"},
                         {'b', R"({"stepCount": 2})"},
                         {'t', R"({"stepCount": 3, "isVirtual": true})"}});
    EXPECT_EQ(output, "closed 1000\n");

    const auto events = takeEvents(server(), 5);
    Names names;
    for (const auto& event : events) {
        names.push_back(describe(event));
    }
    EXPECT_EQ(names, (Names{"Connected", "DataReceived 1", "DataReceived 2", "DataReceived 3",
                            "Disconnected"}));
    if (events.size() == 5) {
        EXPECT_FALSE(std::get<DataReceived>(events[1]).isVirtual());
        EXPECT_TRUE(std::get<DataReceived>(events[3]).isVirtual());
    }
    EXPECT_EQ(log_.out(), (Lines{"Client connected.", "Client disconnected."}));
}

TEST_F(WSServerTest, MessageThatDoesNotParseEndsTheConnection) {
    struct Case {
        const char* what;
        std::string message;
        bool binary;
    };
    const Case cases[] = {
        {"not JSON", "hello", false},
        {"empty", "", false},
        {"two values", R"({"stepCount": 3} {"stepCount": 4})", false},
        {"binary that does not decode", "{\"stepCount\": \"\xC3\x28\"}", true},
    };
    const std::uint16_t port = startServer();
    std::size_t linesBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string description;
        try {
            c.binary ? (void)DataReceived::fromBinary(std::span(
                           reinterpret_cast<const std::byte*>(c.message.data()), c.message.size()))
                     : (void)DataReceived::fromText(c.message);
        } catch (const StepMessageError& error) {
            description = error.what();
        }
        ASSERT_FALSE(description.empty());

        Client client(port);
        client.sendText(R"({"stepCount": 1})");
        client.sendText(R"({"stepCount": 2})");
        c.binary ? client.sendBinary(c.message) : client.sendText(c.message);
        client.trySendText(R"({"stepCount": 99})");  // never read
        EXPECT_EQ(client.readUntilEnd(), websocket::error::closed);
        EXPECT_EQ(client.reason().code, websocket::close_code::bad_payload);

        EXPECT_EQ(takeEventNames(server(), 4),
                  (Names{"Connected", "DataReceived 1", "DataReceived 2", "Disconnected"}));
        const Lines lines = log_.waitForOut(linesBefore + 3);
        EXPECT_EQ(Lines(lines.begin() + std::min(linesBefore, lines.size()), lines.end()),
                  (Lines{"Client connected.", description, "Client disconnected."}));
        linesBefore = lines.size();
    }
}

TEST_F(WSServerTest, BinaryMessagesGiveTheSameRecordAsText) {
    const std::uint16_t port = startServer();
    const std::string text = R"( {"stepCount": 5, "isVirtual": "\u00fc", "x": NaN} )";
    std::string utf16 = "\xFF\xFE";
    for (char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    Client client(port);
    client.sendText(text);
    client.sendBinary(text);
    client.sendBinary(utf16);
    client.close();

    const auto events = takeEvents(server(), 5);
    ASSERT_EQ(events.size(), 5u);
    const auto& fromText = std::get<DataReceived>(events[1]);
    for (std::size_t i : {2u, 3u}) {
        const auto& fromBinary = std::get<DataReceived>(events[i]);
        EXPECT_EQ(toLineText(fromBinary.data()), toLineText(fromText.data())) << i;
        EXPECT_TRUE(fromBinary.isVirtual());
    }
}

TEST_F(WSServerTest, ClientThatNeverAnswersPingsIsLost) {
    WSServer::Options options;
    options.pingInterval = 200ms;
    options.pingTimeout = 200ms;
    const std::uint16_t port = startServer(options);

    RawClient client(port);
    EXPECT_EQ(client.upgrade(), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(takeEventNames(server(), 2, 5s), (Names{"Connected", "Disconnected"}));
    EXPECT_EQ(log_.waitForOut(3, 5s),
              (Lines{"Client connected.", "Ping not answered within 200 ms: connection lost.",
                     "Client disconnected."}));
    EXPECT_TRUE(client.waitClosedByServer(5s));
}

TEST_F(WSServerTest, MessageOverTheLimitEndsTheConnection) {
    WSServer::Options options = quietOptions();
    options.maxMessageBytes = 1024;
    const std::uint16_t port = startServer(options);

    std::string largest = R"({"stepCount": 1})";
    largest += std::string(1024 - largest.size(), ' ');
    Client client(port);
    client.sendText(largest);
    client.trySendText(largest + " ");
    EXPECT_EQ(client.readUntilEnd(), websocket::error::closed);
    EXPECT_EQ(client.reason().code, websocket::close_code::too_big);

    EXPECT_EQ(takeEventNames(server(), 3), (Names{"Connected", "DataReceived 1", "Disconnected"}));
    EXPECT_EQ(
        log_.waitForOut(3),
        (Lines{"Client connected.", beast::error_code(websocket::error::message_too_big).message(),
               "Client disconnected."}));
}

TEST_F(WSServerTest, HowTheClientEndsDecidesTheErrorLine) {
    struct Case {
        const char* what;
        std::function<void(std::uint16_t port)> end;
        std::optional<std::string> errorLine;
    };
    const Case cases[] = {
        {"normal closure", [](std::uint16_t port) { Client(port).close(); }, std::nullopt},
        {"going away",
         [](std::uint16_t port) { Client(port).close(websocket::close_code::going_away); },
         std::nullopt},
        {"close frame without a status code",
         [](std::uint16_t port) { Client(port).close(websocket::close_code::none); }, std::nullopt},
        {"error status with a reason that holds a line break",
         [](std::uint16_t port) {
             Client(port).close(
                 websocket::close_reason(websocket::close_code::internal_error, "bad\nthing"));
         },
         R"(Connection closed by the client with code 1011, reason "bad\nthing".)"},
        {"TCP closed without a closing handshake",
         [](std::uint16_t port) {
             RawClient client(port);
             client.upgrade();
             client.close();
         },
         beast::error_code(net::error::eof).message()},
        {"TCP reset",
         [](std::uint16_t port) {
             RawClient client(port);
             client.upgrade();
             client.abort();
         },
         beast::error_code(net::error::connection_reset).message()},
    };
    const std::uint16_t port = startServer();
    std::size_t linesBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        // Wine reads a TCP reset as the end of the stream; Windows itself reports the reset.
        if (std::string_view(c.what) == "TCP reset") {
            continue;
        }
#endif
        c.end(port);
        EXPECT_EQ(takeEventNames(server(), 2), (Names{"Connected", "Disconnected"}));
        Lines expected{"Client connected."};
        if (c.errorLine) {
            expected.push_back(*c.errorLine);
        }
        expected.push_back("Client disconnected.");
        const Lines lines = log_.waitForOut(linesBefore + expected.size());
        EXPECT_EQ(Lines(lines.begin() + std::min(linesBefore, lines.size()), lines.end()),
                  expected);
        linesBefore = lines.size();
    }
}

TEST_F(WSServerTest, TwoClientsInterleave) {
    const std::uint16_t port = startServer();
    Client a(port);
    EXPECT_EQ(takeEventNames(server(), 1), (Names{"Connected"}));
    Client b(port, "/other");
    EXPECT_EQ(takeEventNames(server(), 1), (Names{"Connected"}));

    // Each step waits for the one before, so the order of arrival is known.
    a.sendText(R"({"stepCount": 1})");
    EXPECT_EQ(takeEventNames(server(), 1), (Names{"DataReceived 1"}));
    b.sendText(R"({"stepCount": 100})");
    EXPECT_EQ(takeEventNames(server(), 1), (Names{"DataReceived 100"}));
    a.sendText(R"({"stepCount": 2})");
    EXPECT_EQ(takeEventNames(server(), 1), (Names{"DataReceived 2"}));
    b.sendText("not json");
    EXPECT_EQ(b.readUntilEnd(), websocket::error::closed);
    EXPECT_EQ(takeEventNames(server(), 1), (Names{"Disconnected"}));
    a.sendText(R"({"stepCount": 3})");  // the other connection goes on
    a.close();
    EXPECT_EQ(takeEventNames(server(), 2), (Names{"DataReceived 3", "Disconnected"}));
}

TEST_F(WSServerTest, StopClosesEveryConnectionAndEndsTheThread) {
    WSServer::Options options = quietOptions();
    options.closeTimeout = 100ms;
    const std::uint16_t port = startServer(options);

    Client polite(port);     // answers the close frame
    RawClient frozen(port);  // never answers: dropped after the close time-out
    EXPECT_EQ(frozen.upgrade(), "HTTP/1.1 101 Switching Protocols");
    RawClient silent(port);  // has not even sent its opening handshake
    EXPECT_EQ(takeEventNames(server(), 2), (Names{"Connected", "Connected"}));

    auto politeEnd = std::async(std::launch::async, [&] { return polite.readUntilEnd(); });
    server().stop();
    server().stop();  // a second request changes nothing
    EXPECT_TRUE(joinWithin(server(), 5s));
    EXPECT_EQ(politeEnd.get(), websocket::error::closed);
    EXPECT_EQ(polite.reason().code, websocket::close_code::going_away);
    EXPECT_TRUE(frozen.waitClosedByServer(5s));
    EXPECT_TRUE(silent.waitClosedByServer(5s));

    EXPECT_EQ(takeEventNames(server(), 2), (Names{"Disconnected", "Disconnected"}));
    EXPECT_EQ(log_.out(), (Lines{"Client connected.", "Client connected.", "Client disconnected.",
                                 "Client disconnected."}));
    EXPECT_TRUE(log_.err().empty());
}

TEST_F(WSServerTest, PortAlreadyTaken) {
    net::io_context ioc;
    tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = taken.local_endpoint().port();

    WSServer server(WsAddress{"127.0.0.1", port}, quietOptions());
    EXPECT_FALSE(server.getQueueItem());
    server.start();
    EXPECT_FALSE(server.waitListening(5s));
    EXPECT_TRUE(joinWithin(server, 5s));  // the thread ended by itself
    const Lines err = log_.err();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0], "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                          beast::error_code(net::error::address_in_use).message() + ".");
    server.stop();
    server.stop();
    server.join();
    EXPECT_FALSE(server.getQueueItem());
    EXPECT_TRUE(log_.out().empty());
}

TEST_F(WSServerTest, HostThatIsNotLocal) {
    // TEST-NET-1: never an address of this machine.
    WSServer server(WsAddress{"192.0.2.1", 0}, quietOptions());
    server.start();
    EXPECT_FALSE(server.waitListening(5s));
    EXPECT_TRUE(joinWithin(server, 5s));
    ASSERT_EQ(log_.err().size(), 1u);
    EXPECT_EQ(log_.err()[0].rfind("Cannot listen on 192.0.2.1:0: ", 0), 0u) << log_.err()[0];
    EXPECT_FALSE(server.getQueueItem());
}

TEST_F(WSServerTest, StopBeforeTheThreadRuns) {
    WSServer server(WsAddress{"127.0.0.1", 0}, quietOptions());
    EXPECT_FALSE(server.getQueueItem());
    server.stop();
    server.start();
    EXPECT_TRUE(joinWithin(server, 5s));  // listened, then closed at once
    EXPECT_TRUE(server.waitListening(0ms).has_value());
    EXPECT_FALSE(server.getQueueItem());
    EXPECT_TRUE(log_.out().empty());
    EXPECT_TRUE(log_.err().empty());
}

TEST_F(WSServerTest, DestructorStopsARunningServer) {
    auto server = std::make_unique<WSServer>(WsAddress{"127.0.0.1", 0}, quietOptions());
    server->start();
    const auto port = server->waitListening(10s);
    ASSERT_TRUE(port);
    Client client(*port);
    EXPECT_EQ(takeEventNames(*server, 1), (Names{"Connected"}));
    auto end = std::async(std::launch::async, [&] { return client.readUntilEnd(); });
    server.reset();
    EXPECT_EQ(end.get(), websocket::error::closed);
}

TEST_F(WSServerTest, WithoutHostListensOnEveryInterface) {
    WSServer server(WsAddress{std::nullopt, 0}, quietOptions());
    server.start();
    const auto port = server.waitListening(10s);
    ASSERT_TRUE(port);
    Client(*port, "/", "127.0.0.1").close();
    EXPECT_EQ(takeEventNames(server, 2), (Names{"Connected", "Disconnected"}));

    net::io_context ioc;
    tcp::socket probe(ioc);
    beast::error_code ec;
    probe.connect(tcp::endpoint(net::ip::make_address("::1"), *port), ec);
    probe.close();
    if (ec) {
        GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
    }
    takeEvents(server, 0, 300ms);  // the bare TCP connection is no client
    Client(*port, "/", "::1").close();
    EXPECT_EQ(takeEventNames(server, 2), (Names{"Connected", "Disconnected"}));
}

TEST_F(WSServerTest, SurvivesJunkAndFloodsOfConnections) {
    const std::uint16_t port = startServer();
    {
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 40; ++i) {
            flood.push_back(std::make_unique<RawClient>(port));
            if (i % 2 == 0) {
                flood.back()->abort();
            }
        }
        RawClient plainHttp(port);
        EXPECT_EQ(plainHttp.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").substr(0, 12),
                  "HTTP/1.1 400");
        RawClient garbage(port);
        garbage.write("\x16\x03\x01 not http at all\r\n\r\n");
        EXPECT_TRUE(garbage.waitClosedByServer());
        // The silent half of the flood is still connected while a real client comes.
        Client client(port);
        client.sendText(R"({"stepCount": 1})");
        client.close();
        EXPECT_EQ(takeEventNames(server(), 3),
                  (Names{"Connected", "DataReceived 1", "Disconnected"}));
    }
    EXPECT_EQ(log_.out(), (Lines{"Client connected.", "Client disconnected."}));
    server().stop();
    EXPECT_TRUE(joinWithin(server(), 5s));
}

}  // namespace
}  // namespace tarnwick
