#include "kbkeyuphandler.hpp"

namespace tarnwick {

KbKeyUpHandler::KbKeyUpHandler(shell::Scheduler& scheduler, KeyUpAction emulateKeyUp)
    : DelayedTask(scheduler), emulateKeyUp_(std::move(emulateKeyUp)) {}

std::shared_ptr<KbKeyUpHandler> KbKeyUpHandler::schedule(shell::Scheduler& scheduler,
                                                         std::chrono::duration<double> delay,
                                                         KeyUpAction emulateKeyUp) {
    std::shared_ptr<KbKeyUpHandler> task(new KbKeyUpHandler(scheduler, std::move(emulateKeyUp)));
    task->DelayedTask::schedule(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    return task;
}

void KbKeyUpHandler::body() { emulateKeyUp_(cancelled_); }

}  // namespace tarnwick
