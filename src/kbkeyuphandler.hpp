#pragma once
// The key-up task: releases the forward key one key-up delay after a real step, unless a later
// step cancelled it first. A cancelled task still falls due and runs its body once, so that its
// "cancelled" line is written at its own time. Main thread only.

#include <chrono>
#include <functional>
#include <memory>

#include "shell/scheduler.hpp"

namespace tarnwick {

class KbKeyUpHandler final : public shell::DelayedTask {
public:
    /// The key-up action; receives the task's cancelled flag when the task fires.
    using KeyUpAction = std::function<void(bool cancelled)>;

    /// Creates a task and schedules it at once, due `delay` from now.
    static std::shared_ptr<KbKeyUpHandler> schedule(shell::Scheduler& scheduler,
                                                    std::chrono::duration<double> delay,
                                                    KeyUpAction emulateKeyUp);

    /// Marks the task cancelled. It stays scheduled and still fires at its due time.
    void cancel() noexcept { cancelled_ = true; }

    bool cancelled() const noexcept { return cancelled_; }

private:
    KbKeyUpHandler(shell::Scheduler& scheduler, KeyUpAction emulateKeyUp);
    void body() override;

    KeyUpAction emulateKeyUp_;  ///< bound to the step's key-up event
    bool cancelled_ = false;    ///< set by cancel(); read when the task fires
};

}  // namespace tarnwick
