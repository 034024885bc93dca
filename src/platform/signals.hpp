#pragma once
// Requests from outside to end the run: Ctrl+C and SIGTERM (and, on Windows, Ctrl+Break and the
// console window being closed). They end the run the same way as closing the window.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace tarnwick::platform {

class TerminationRequests {
public:
    /// Calls `onRequest` on the thread running `context` for every request while alive.
    TerminationRequests(boost::asio::io_context& context, std::function<void()> onRequest);
    ~TerminationRequests();
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;  ///< the OS registration
};

}  // namespace tarnwick::platform
