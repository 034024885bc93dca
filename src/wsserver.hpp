#pragma once
// The step server: a WebSocket server on a thread of its own that accepts step clients, parses
// their step messages and queues server events for the dispatch loop.
//
// Thread rules: the constructor, start(), getQueueItem(), stop() and join() are called from the
// main thread (stop() is safe from any thread); everything else runs on the step server thread.
// The queue and the stop request are the only things that cross.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "address.hpp"
#include "serverevents.hpp"

namespace tarnwick {

class WSServer {
public:
    /// The WebSocket layer's timings and limits.
    struct Options {
        std::chrono::milliseconds pingInterval{3000};  ///< a ping on every open connection
        std::chrono::milliseconds pingTimeout{3000};   ///< a pong later than this: connection lost
        std::chrono::milliseconds closeTimeout{100};   ///< wait for the client's close handshake
        std::size_t maxMessageBytes = 64 * 1024;       ///< a larger message ends its connection
    };

    /// Creates the loop, the empty queue and the stop signal. Opens no socket.
    explicit WSServer(WsAddress address);
    WSServer(WsAddress address, Options options);

    /// Asks the server to stop if it was started and not yet asked, then waits for the thread.
    ~WSServer();

    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;

    /// Starts the step server thread. Call once.
    void start();

    /// The oldest server event, taken out of the queue, or nothing at once when it is empty.
    std::optional<ServerEvent> getQueueItem();

    /// Posts the stop request into the server's loop and returns at once. Further calls do nothing.
    void stop();

    /// Waits until the step server thread has ended (it ends after stop(), or when it cannot listen).
    void join();

    /// The port the server listens on, once it listens (port 0 in the address picks a free one);
    /// waits up to `timeout` for that; none when it does not listen by then.
    std::optional<std::uint16_t> waitListening(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;  ///< the loop, the listener, the sessions, the queue, the thread
};

}  // namespace tarnwick
