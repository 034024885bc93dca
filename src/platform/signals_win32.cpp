#include <windows.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "signals.hpp"

namespace tarnwick::platform {
namespace {

/// Posts the request of the live TerminationRequests; empty while there is none (the system's
/// default handling then ends the process). Guarded by requestMutex.
std::mutex requestMutex;
std::function<void()> postRequest;

std::once_flag handlerRegistered;

/// Runs on a thread that Windows starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    const bool closing =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    {
        const std::lock_guard lock(requestMutex);
        if (!postRequest) {
            return FALSE;
        }
        postRequest();  // only posts into the main thread's loop: quick
    }
    if (closing) {
        // Windows ends the process as soon as a handler returns from these events (with a status
        // that is not ours), and in any case a few seconds after the event. Meanwhile main() ends
        // the run as for a closed window and exits with its own status; this thread only waits.
        for (;;) {
            ::Sleep(INFINITE);
        }
    }
    return TRUE;
}

}  // namespace

struct TerminationRequests::Impl {
    boost::asio::io_context& context;  ///< where the request is handled: the main thread
    std::function<void()> onRequest;   ///< what ending the run means
};

TerminationRequests::TerminationRequests(boost::asio::io_context& context,
                                         std::function<void()> onRequest)
    : impl_(std::make_unique<Impl>(Impl{context, std::move(onRequest)})) {
    {
        const std::lock_guard lock(requestMutex);
        postRequest = [impl = impl_.get()] { boost::asio::post(impl->context, impl->onRequest); };
    }
    // Registered once and never removed: removing a handler waits for every handler that runs,
    // and one that handles a close event runs until the process ends.
    std::call_once(handlerRegistered, [] { ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE); });
}

TerminationRequests::~TerminationRequests() {
    const std::lock_guard lock(requestMutex);
    postRequest = nullptr;
}

}  // namespace tarnwick::platform
