#include <windows.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>

#include "signals.hpp"

namespace tarnwick::platform {
namespace {

/// The registration the console handler reports to; at most one at a time.
std::mutex registrationMutex;
TerminationRequests* active = nullptr;          // guarded by registrationMutex
std::condition_variable ended;                  // notified when the registration goes away
std::function<void()>* pendingRequest = nullptr;  // guarded by registrationMutex

}  // namespace

struct TerminationRequests::Impl {
    boost::asio::io_context& context;  ///< where the request is handled: the main thread
    std::function<void()> onRequest;   ///< what ending the run means
};

namespace {

/// Runs on a thread of its own that Windows starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    std::unique_lock lock(registrationMutex);
    if (active == nullptr || pendingRequest == nullptr) {
        return FALSE;
    }
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    (*pendingRequest)();  // only posts into the main thread's loop: quick, under the lock
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this handler returns: wait (a little less than
        // the system's grace of 5 s) until the run has ended cleanly.
        ended.wait_for(lock, std::chrono::milliseconds(4500), [] { return active == nullptr; });
    }
    return TRUE;
}

}  // namespace

TerminationRequests::TerminationRequests(boost::asio::io_context& context,
                                         std::function<void()> onRequest)
    : impl_(std::make_unique<Impl>(Impl{context, std::move(onRequest)})) {
    static std::function<void()> post;
    const std::lock_guard lock(registrationMutex);
    post = [impl = impl_.get()] { boost::asio::post(impl->context, impl->onRequest); };
    pendingRequest = &post;
    active = this;
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

TerminationRequests::~TerminationRequests() {
    {
        const std::lock_guard lock(registrationMutex);
        active = nullptr;
        pendingRequest = nullptr;
    }
    ended.notify_all();
    SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
}

}  // namespace tarnwick::platform
