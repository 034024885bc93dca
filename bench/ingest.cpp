// Ingest: how many step messages per second the step server takes from its clients into its
// queue. Load clients on loopback send pre-built step messages as fast as the socket takes them;
// the main thread drains the queue as the dispatch loop would, only without its sleep.
//
//   bench_ingest [clients] [messages per client]            against an in-process WSServer
//   bench_ingest --port P [clients] [messages per client]   against another server on 127.0.0.1:P
//                                                           that answers "done" on the first
//                                                           connection once it has them all
//
// Prints one line: "ingest clients=N messages=M seconds=S rate=R". The time runs from the first
// byte sent (every client connected) until the server has taken the last message.
//
// The clients open their connections with Beast, then write masked frames built in advance in
// batches of many messages: a client's own per-message work would otherwise be what is measured.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "wsserver.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

/// Messages per write: large enough that a write costs little per message.
constexpr std::size_t BATCH = 2048;

/// `payload` as one masked text frame from a client (payloads here are under 126 bytes).
std::string clientFrame(const std::string& payload, std::uint32_t key) {
    std::string frame;
    frame += static_cast<char>(0x81);  // FIN, text
    frame += static_cast<char>(0x80 | payload.size());
    const unsigned char mask[4] = {
        static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
        static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return frame;
}

/// A batch of BATCH step messages with rising step counts from `first`.
std::string batchFrom(std::uint64_t first) {
    std::string batch;
    for (std::size_t i = 0; i < BATCH; ++i) {
        const std::string message = "{\"stepCount\": " + std::to_string(first + i) + "}";
        batch += clientFrame(message, static_cast<std::uint32_t>(0x9E3779B9u * (i + 1)));
    }
    return batch;
}

struct Client {
    explicit Client(net::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;  ///< opened with Beast; written to raw afterwards
    std::string batch;                  ///< this client's frames
};

int usage() {
    std::fprintf(stderr, "usage: bench_ingest [--port P] [clients] [messages per client]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::uint16_t> externalPort;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--port") {
        externalPort = static_cast<std::uint16_t>(std::stoi(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() > 2) {
        return usage();
    }
    const std::size_t clients = args.size() > 0 ? std::stoul(args[0]) : 1;
    std::size_t perClient = args.size() > 1 ? std::stoul(args[1]) : 1'000'000;
    perClient = std::max<std::size_t>(BATCH, perClient / BATCH * BATCH);
    const std::size_t total = clients * perClient;

    // The server under test. The raw clients answer no pings: keep-alive is off for the run.
    std::optional<tarnwick::WSServer> server;
    std::uint16_t port = 0;
    if (externalPort) {
        port = *externalPort;
    } else {
        tarnwick::WSServer::Options options;
        options.pingInterval = std::chrono::hours(1);
        server.emplace(tarnwick::WsAddress{"127.0.0.1", 0}, options);
        server->start();
        const auto listening = server->waitListening();
        if (!listening) {
            std::fprintf(stderr, "bench_ingest: the step server does not listen\n");
            return 1;
        }
        port = *listening;
    }

    net::io_context ioc;
    std::vector<std::unique_ptr<Client>> connections;
    for (std::size_t c = 0; c < clients; ++c) {
        auto client = std::make_unique<Client>(ioc);
        client->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        client->ws.next_layer().set_option(tcp::no_delay(true));
        client->ws.handshake("127.0.0.1:" + std::to_string(port), "/");
        client->batch = batchFrom(c * 1'000'000'000ull);
        connections.push_back(std::move(client));
    }

    // Drain what the connections queued, then count from the first byte sent.
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> draining{true};
    std::thread drainer;
    if (server) {
        std::size_t connected = 0;
        while (connected < clients) {
            if (auto event = server->getQueueItem()) {
                connected += std::holds_alternative<tarnwick::Connected>(*event) ? 1 : 0;
            } else {
                std::this_thread::yield();
            }
        }
        drainer = std::thread([&] {
            std::size_t steps = 0;
            while (draining.load(std::memory_order_relaxed)) {
                if (auto event = server->getQueueItem()) {
                    if (std::holds_alternative<tarnwick::DataReceived>(*event)) {
                        taken.store(++steps, std::memory_order_release);
                    }
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }

    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < perClient; sent += BATCH) {
        for (auto& client : connections) {
            net::write(client->ws.next_layer(), net::buffer(client->batch));
        }
    }
    Clock::time_point end;
    if (server) {
        while (taken.load(std::memory_order_acquire) < total) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        end = Clock::now();
        draining = false;
        drainer.join();
    } else {
        beast::flat_buffer reply;
        connections.front()->ws.read(reply);
        end = Clock::now();
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("ingest clients=%zu messages=%zu seconds=%.3f rate=%.0f\n", clients, total, seconds,
                static_cast<double>(total) / seconds);

    // A normal close (status 1000) from each client, so that no server logs an error.
    const std::string close = [] {
        std::string frame = clientFrame(std::string("\x03\xE8", 2), 0x12345678u);
        frame[0] = static_cast<char>(0x88);  // FIN, close
        return frame;
    }();
    for (auto& client : connections) {
        beast::error_code ignored;
        net::write(client->ws.next_layer(), net::buffer(close), ignored);
        client->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        client->ws.next_layer().close(ignored);
    }
    if (server) {
        server->stop();
        server->join();
    }
    return 0;
}
