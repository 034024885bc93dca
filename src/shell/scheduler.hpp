#pragma once
// The main thread's cooperative scheduler. One io_context carries everything that runs on the main
// thread: the UI shell's servers, calls of exposed functions, the close handler and delayed tasks.
// Only the main thread runs it, and only while it yields in sleep(); so no handler runs in parallel
// with another, and nothing here takes a lock. Not thread-safe: use from the main thread only.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace tarnwick::shell {

class Scheduler {
public:
    Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    /// The main thread's event loop, for the UI shell's sockets and timers.
    boost::asio::io_context& context() noexcept { return io_; }

    /// Yields the main thread for `duration`: whatever falls due meanwhile runs, then control
    /// returns. A handler's exception leaves sleep() and reaches the caller.
    void sleep(std::chrono::steady_clock::duration duration);

    /// Runs the handlers that are ready now, without waiting for any.
    void poll();

private:
    boost::asio::io_context io_;  ///< the event loop
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
        work_;  ///< keeps run_for() from returning early when nothing is pending
};

/// A one-shot task of the scheduler: due after a delay, its body runs exactly once when the main
/// thread next yields after that moment. A scheduled task keeps itself alive until it has run.
class DelayedTask : public std::enable_shared_from_this<DelayedTask> {
public:
    virtual ~DelayedTask() = default;
    DelayedTask(const DelayedTask&) = delete;
    DelayedTask& operator=(const DelayedTask&) = delete;

protected:
    explicit DelayedTask(Scheduler& scheduler);

    /// Registers the task, due `delay` from now (a negative delay counts as zero). Call once.
    void schedule(std::chrono::steady_clock::duration delay);

    /// The work the task does when it falls due.
    virtual void body() = 0;

private:
    boost::asio::steady_timer timer_;  ///< fires once at the due time
};

}  // namespace tarnwick::shell
