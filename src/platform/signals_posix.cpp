#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "signals.hpp"

namespace tarnwick::platform {

struct TerminationRequests::Impl {
    Impl(boost::asio::io_context& context, std::function<void()> callback)
        : signals(context, SIGINT, SIGTERM, SIGHUP), onRequest(std::move(callback)) {
        wait();
    }
    void wait() {
        signals.async_wait([this](const boost::system::error_code& error, int) {
            if (error) {
                return;  // cancelled: the registration is going away
            }
            onRequest();
            wait();
        });
    }
    boost::asio::signal_set signals;   ///< the signals that end the run
    std::function<void()> onRequest;   ///< what ending the run means
};

TerminationRequests::TerminationRequests(boost::asio::io_context& context,
                                         std::function<void()> onRequest)
    : impl_(std::make_unique<Impl>(context, std::move(onRequest))) {}

TerminationRequests::~TerminationRequests() = default;

}  // namespace tarnwick::platform
