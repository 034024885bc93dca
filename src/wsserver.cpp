#include "wsserver.hpp"

#include <rapidjson/document.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log.hpp"
#include "platform/clock.hpp"

namespace tarnwick {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

/// How long a client may take to send its opening handshake and receive the answer; a slow or
/// silent client must not hold a connection forever.
constexpr std::chrono::seconds HANDSHAKE_LIMIT{10};

/// How long the accept loop rests after a failure such as "too many open files".
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};

/// One step server line on standard output: time stamp, three blanks, text.
void logLine(std::string_view text) {
    log::out(platform::timestamp() + "   " + std::string(text));
}

std::string durationText(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

/// The error line for a close frame from the client, or none for a normal end. A close without a
/// status code counts as normal, as do "normal closure" and "going away" (a page that closes).
std::optional<std::string> describeClientClose(const websocket::close_reason& reason) {
    switch (reason.code) {
        case websocket::close_code::none:
        case websocket::close_code::normal:
        case websocket::close_code::going_away:
            return std::nullopt;
        default:
            break;
    }
    std::string text = "Connection closed by the client with code " + std::to_string(reason.code);
    if (!reason.reason.empty()) {
        // Quoted and escaped: the reason is the client's text and must not break the line.
        const rapidjson::Value quoted(
            rapidjson::StringRef(reason.reason.data(), reason.reason.size()));
        text += ", reason " + toLineText(quoted);
    }
    return text + ".";
}

/// The server event queue: the step server thread puts, the main thread takes. Both sides only
/// hold the lock for one push or pop.
class EventQueue {
public:
    void push(ServerEvent event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    std::optional<ServerEvent> pop() {
        const std::lock_guard lock(mutex_);
        if (events_.empty()) {
            return std::nullopt;
        }
        ServerEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

private:
    std::mutex mutex_;                ///< guards events_
    std::deque<ServerEvent> events_;  ///< oldest first
};

class Session;

/// What the sessions share with the server; used on the step server thread only.
struct Hub {
    WSServer::Options options;              ///< timings and limits of every connection
    EventQueue& queue;                      ///< where the sessions put their events
    std::unordered_set<Session*> sessions;  ///< every live session, for closing at stop
};

/// One step client's connection, from the opening handshake to the closed socket. Owned by the
/// handlers of its pending operations (shared_from_this); lives on the step server thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Hub& hub)
        : ws_(std::move(socket)), timer_(ws_.get_executor()), hub_(hub) {
        hub_.sessions.insert(this);
    }

    ~Session() { hub_.sessions.erase(this); }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Reads the opening handshake.
    void run() {
        beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_LIMIT);
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRequest(ec);
                         });
    }

    /// The server closes: a close frame, at most the close time-out for the client's answer,
    /// then the socket is dropped. A connection still in its handshake is dropped at once.
    void shutdown() {
        if (!opened_) {
            drop();
            return;
        }
        requestClose(websocket::close_code::going_away);
    }

private:
    void onRequest(beast::error_code ec) {
        if (ec || dropped_) {
            drop();
            return;
        }
        // From here on the WebSocket layer keeps the time: first the handshake limit for the
        // answer, then (below) the close time-out.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout{HANDSHAKE_LIMIT,
                                                       websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "tarnwick");
        }));
        ws_.read_message_max(hub_.options.maxMessageBytes);
        // Every request path is accepted alike.
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code acceptEc) {
            self->onAccept(acceptEc);
        });
    }

    void onAccept(beast::error_code ec) {
        if (dropped_) {
            return;
        }
        if (ec) {
            drop();
            return;
        }
        opened_ = true;
        buffer_.consume(buffer_.size());
        ws_.set_option(websocket::stream_base::timeout{hub_.options.closeTimeout,
                                                       websocket::stream_base::none(), false});
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            onControl(kind, payload);
        });
        logLine("Client connected.");
        hub_.queue.push(Connected{});
        nextPingAt_ = Clock::now() + hub_.options.pingInterval;
        armTimer();
        readNext();
    }

    void readNext() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onRead(ec);
        });
    }

    void onRead(beast::error_code ec) {
        if (!ec) {
            if (std::optional<std::string> error = takeMessage()) {
                // The messages after one that does not parse are not read.
                finish(std::move(error));
                requestClose(websocket::close_code::bad_payload);
                return;
            }
            readNext();
            return;
        }
        std::optional<std::string> error;
        if (!lostError_.empty()) {
            error = lostError_;
        } else if (closing_) {
            // The end that the server asked for.
        } else if (ec == websocket::error::closed) {
            error = describeClientClose(ws_.reason());
        } else {
            error = ec.message();
        }
        finish(std::move(error));
        if (!closing_) {
            drop();
        }
    }

    /// Parses the message in buffer_ and queues it; the description of the fault when it does
    /// not parse.
    std::optional<std::string> takeMessage() {
        const auto* data = static_cast<const char*>(buffer_.data().data());
        const std::size_t size = buffer_.size();
        try {
            DataReceived step = ws_.got_text()
                                    ? DataReceived::fromText(std::string_view(data, size))
                                    : DataReceived::fromBinary(std::span(
                                          reinterpret_cast<const std::byte*>(data), size));
            buffer_.consume(size);
            hub_.queue.push(std::move(step));
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }

    /// Ends the handling of the connection: the error line if any, "Client disconnected.",
    /// Disconnected. Runs once, after every other event of the connection.
    void finish(std::optional<std::string> error) {
        if (finished_) {
            return;
        }
        finished_ = true;
        if (!closing_) {
            cancelTimer();
        }
        if (error) {
            logLine(*error);
        }
        logLine("Client disconnected.");
        hub_.queue.push(Disconnected{});
    }

    /// Starts the closing handshake, bounded by the close time-out. Beast lets a close wait
    /// behind a ping that is still being written; no ping starts after it.
    void requestClose(websocket::close_code code) {
        if (closing_ || dropped_ || !ws_.is_open()) {
            // Already ending: the pending read finishes within the close time-out.
            return;
        }
        closing_ = true;
        // Beast's own close time-out only starts once the close frame is being written; this
        // guard also covers the time spent behind a ping stuck in a full send buffer.
        timer_.expires_after(hub_.options.closeTimeout);
        timer_.async_wait(
            [self = shared_from_this(), generation = ++timerGeneration_](beast::error_code ec) {
                if (!ec && generation == self->timerGeneration_) {
                    self->drop();
                }
            });
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->drop(); });
    }

    /// Closes the socket; every pending operation of the connection ends.
    void drop() {
        if (dropped_) {
            return;
        }
        dropped_ = true;
        cancelTimer();
        beast::get_lowest_layer(ws_).close();
    }

    void cancelTimer() {
        ++timerGeneration_;
        timer_.cancel();
    }

    /// Keep-alive: a ping every ping interval; a ping whose pong is later than the ping time-out
    /// makes the connection count as lost. The timer waits for the next ping or, while a pong
    /// is awaited, for its deadline.
    void armTimer() {
        if (closing_ || finished_ || dropped_) {
            return;
        }
        timer_.expires_at(awaitingPong_ ? pingSentAt_ + hub_.options.pingTimeout : nextPingAt_);
        // A handler whose wait was already due when the timer was re-armed still runs: the
        // generation tells it apart from the current wait.
        timer_.async_wait(
            [self = shared_from_this(), generation = ++timerGeneration_](beast::error_code ec) {
                if (!ec && generation == self->timerGeneration_) {
                    self->onTimer();
                }
            });
    }

    void onTimer() {
        if (closing_ || finished_ || dropped_) {
            return;
        }
        const auto now = Clock::now();
        if (awaitingPong_) {
            if (now >= pingSentAt_ + hub_.options.pingTimeout) {
                lostError_ = "Ping not answered within " + durationText(hub_.options.pingTimeout) +
                             ": connection lost.";
                drop();
                return;
            }
        } else if (now >= nextPingAt_ && !pingInFlight_) {
            sendPing(now);
        }
        armTimer();
    }

    void sendPing(Clock::time_point now) {
        pingPayload_ = std::to_string(++pingCount_);
        awaitingPong_ = true;
        pingInFlight_ = true;
        pingSentAt_ = now;
        nextPingAt_ = now + hub_.options.pingInterval;
        ws_.async_ping(websocket::ping_data(pingPayload_),
                       [self = shared_from_this()](beast::error_code) {
                           // A failed ping shows in the pending read.
                           self->pingInFlight_ = false;
                       });
    }

    /// Runs inside the pending read, which holds a reference to the session.
    void onControl(websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong && awaitingPong_ && payload == pingPayload_) {
            awaitingPong_ = false;
            armTimer();
        }
    }

    websocket::stream<beast::tcp_stream> ws_;  ///< the connection
    beast::flat_buffer buffer_;                ///< the opening handshake, then one message
    http::request<http::empty_body> request_;  ///< the opening handshake
    net::steady_timer timer_;                  ///< keep-alive while open; close guard after
    Hub& hub_;                                 ///< options, queue and session registry

    bool opened_ = false;    ///< the handshake is done and Connected queued
    bool finished_ = false;  ///< Disconnected queued
    bool closing_ = false;   ///< the server has begun the closing handshake
    bool dropped_ = false;   ///< the socket is closed
    std::string lostError_;  ///< set when the keep-alive gave the connection up

    unsigned timerGeneration_ = 0;  ///< tells the current timer wait from cancelled ones
    bool awaitingPong_ = false;     ///< a ping is unanswered
    bool pingInFlight_ = false;     ///< a ping frame is being written
    unsigned pingCount_ = 0;        ///< numbers the pings
    std::string pingPayload_;       ///< what the awaited pong must carry
    Clock::time_point pingSentAt_;  ///< when the awaited ping was started
    Clock::time_point nextPingAt_;  ///< when the next ping is due
};

/// One listening socket and the timer of its accept loop.
struct Listener {
    explicit Listener(net::io_context& ioc) : acceptor(ioc), retry(ioc) {}
    tcp::acceptor acceptor;   ///< the listening socket
    net::steady_timer retry;  ///< the rest after a failed accept
};

std::string endpointText(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace

struct WSServer::Impl {
    Impl(WsAddress a, Options o) : address(std::move(a)), hub{o, queue, {}} {}

    void run();
    /// Opens the listening sockets; the description of the failure when one cannot listen.
    std::optional<std::string> listen();
    std::optional<std::string> listenOn(const tcp::endpoint& endpoint, bool optional);
    void accept(Listener& listener);
    /// The stop request, on the step server thread.
    void close();
    void setState(std::optional<std::uint16_t> port, bool ended);

    const WsAddress address;  ///< where to listen
    EventQueue queue;         ///< crosses to the main thread

    std::mutex stateMutex;                       ///< guards listeningPort and ended
    std::condition_variable stateChanged;        ///< signals listeningPort and ended
    std::optional<std::uint16_t> listeningPort;  ///< set once the server listens
    bool ended = false;                          ///< the thread body has returned

    std::atomic<bool> stopAsked{false};  ///< stop() was called
    bool started = false;                ///< start() was called; main thread only

    // Step server thread only. The members are destroyed in reverse order: the listeners before
    // the loop, the loop (and with it any session its handlers still own) before the registry.
    Hub hub;                                           ///< shared with the sessions
    net::io_context loop{1};                           ///< the step server's event loop
    std::vector<std::unique_ptr<Listener>> listeners;  ///< one per listening address
    bool closing = false;                              ///< the stop request has run

    std::thread thread;  ///< the step server thread
};

void WSServer::Impl::setState(std::optional<std::uint16_t> port, bool hasEnded) {
    {
        const std::lock_guard lock(stateMutex);
        if (port) {
            listeningPort = port;
        }
        ended = ended || hasEnded;
    }
    stateChanged.notify_all();
}

std::optional<std::string> WSServer::Impl::listenOn(const tcp::endpoint& endpoint, bool optional) {
    auto listener = std::make_unique<Listener>(loop);
    tcp::acceptor& acceptor = listener->acceptor;
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec && optional) {
        return std::nullopt;  // no IPv6 on this system
    }
    if (!ec) {
#ifdef _WIN32
        // Never SO_REUSEADDR on Windows: it would let another program take over the port.
        using ExclusiveAddressUse =
            net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
        acceptor.set_option(ExclusiveAddressUse(true), ec);
#else
        // A quick restart must not wait for the old connections' TIME_WAIT.
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
    }
    if (!ec && endpoint.address().is_v6()) {
        // The IPv4 wildcard has its own socket.
        acceptor.set_option(net::ip::v6_only(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
        if (ec == boost::system::errc::address_not_available && optional) {
            return std::nullopt;  // IPv6 is switched off
        }
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return "Cannot listen on " + endpointText(endpoint) + ": " + ec.message() + ".";
    }
    listeners.push_back(std::move(listener));
    return std::nullopt;
}

std::optional<std::string> WSServer::Impl::listen() {
    if (address.host) {
        beast::error_code ec;
        const auto host = net::ip::make_address(*address.host, ec);
        if (ec) {
            return "Cannot listen on " + *address.host + ":" + std::to_string(address.port) + ": " +
                   ec.message() + ".";
        }
        return listenOn(tcp::endpoint(host, address.port), false);
    }
    if (auto error = listenOn(tcp::endpoint(net::ip::address_v4::any(), address.port), false)) {
        return error;
    }
    // The IPv6 wildcard on the same port (the one just picked when the port is 0).
    const std::uint16_t port = listeners.front()->acceptor.local_endpoint().port();
    return listenOn(tcp::endpoint(net::ip::address_v6::any(), port), true);
}

void WSServer::Impl::accept(Listener& listener) {
    listener.acceptor.async_accept([this, &listener](beast::error_code ec, tcp::socket socket) {
        if (closing || ec == net::error::operation_aborted) {
            return;
        }
        if (!ec) {
            std::make_shared<Session>(std::move(socket), hub)->run();
            accept(listener);
            return;
        }
        if (ec == net::error::connection_aborted || ec == net::error::connection_reset) {
            accept(listener);  // the client gave up before it was accepted
            return;
        }
        // Out of descriptors or memory: rest briefly rather than spin, then go on accepting.
        listener.retry.expires_after(ACCEPT_RETRY_DELAY);
        listener.retry.async_wait([this, &listener](beast::error_code waitEc) {
            if (!waitEc && !closing) {
                accept(listener);
            }
        });
    });
}

void WSServer::Impl::close() {
    if (closing) {
        return;
    }
    closing = true;
    for (auto& listener : listeners) {
        beast::error_code ignored;
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    std::vector<std::shared_ptr<Session>> open;
    for (Session* session : hub.sessions) {
        open.push_back(session->shared_from_this());
    }
    for (auto& session : open) {
        session->shutdown();
    }
}

void WSServer::Impl::run() {
    if (auto error = listen()) {
        log::err(*error);
        listeners.clear();
        setState(std::nullopt, true);
        return;
    }
    setState(listeners.front()->acceptor.local_endpoint().port(), false);
    for (auto& listener : listeners) {
        accept(*listener);
    }
    // The loop runs until the stop request has closed the listeners and every connection has
    // ended; a stop request posted earlier runs first.
    for (;;) {
        try {
            loop.run();
            break;
        } catch (const std::exception& error) {
            log::err(error.what());
        }
    }
    listeners.clear();
    setState(std::nullopt, true);
}

WSServer::WSServer(WsAddress address) : WSServer(std::move(address), Options{}) {}

WSServer::WSServer(WsAddress address, Options options)
    : impl_(std::make_unique<Impl>(std::move(address), options)) {}

WSServer::~WSServer() {
    if (impl_->started) {
        stop();
    }
    join();
}

void WSServer::start() {
    if (impl_->started) {
        return;
    }
    impl_->started = true;
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

std::optional<ServerEvent> WSServer::getQueueItem() {
    return impl_->queue.pop();
}

void WSServer::stop() {
    if (impl_->stopAsked.exchange(true)) {
        return;
    }
    net::post(impl_->loop, [impl = impl_.get()] { impl->close(); });
}

void WSServer::join() {
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

std::optional<std::uint16_t> WSServer::waitListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->stateMutex);
    impl_->stateChanged.wait_for(lock, timeout,
                                 [&] { return impl_->listeningPort || impl_->ended; });
    return impl_->listeningPort;
}

}  // namespace tarnwick
