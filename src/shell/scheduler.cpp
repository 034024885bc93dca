#include "scheduler.hpp"

namespace tarnwick::shell {

Scheduler::Scheduler() : work_(boost::asio::make_work_guard(io_)) {}

void Scheduler::sleep(std::chrono::steady_clock::duration duration) {
    if (io_.stopped()) {
        io_.restart();  // a handler's exception stops the loop; the next sleep goes on serving
    }
    io_.run_for(duration);
}

void Scheduler::poll() {
    if (io_.stopped()) {
        io_.restart();
    }
    io_.poll();
}

DelayedTask::DelayedTask(Scheduler& scheduler) : timer_(scheduler.context()) {}

void DelayedTask::schedule(std::chrono::steady_clock::duration delay) {
    timer_.expires_after(delay < delay.zero() ? delay.zero() : delay);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        // The scheduler's loop is never torn down while tasks are pending, so the wait ends only
        // at the due time: the body runs exactly once.
        self->body();
    });
}

}  // namespace tarnwick::shell
