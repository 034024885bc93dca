// tarnwick: steps from a step client become presses of the forward key.
//
// Start-up order: the components become ready (the gamepad library, the utility package, the
// keyboard hook), the App is built, its exposed functions are registered, and only then is the
// command line read. From there on a value error ends the program with its message and status 1.

#include <cstdlib>
#include <exception>
#include <mallorin/errors.hpp>
#include <mallorin/mallorin.hpp>
#include <string>
#include <vector>

#include "buildvariant.hpp"
#include "kbdhook.hpp"
#include "log.hpp"
#include "platform/signals.hpp"
#include "shell/scheduler.hpp"
#include "shell/uishell.hpp"
#include "tarnwick.hpp"
#ifdef TARNWICK_WITH_GAMEPAD
#include "gamepadreader.hpp"
#endif

int main(int argc, char** argv) {
    using namespace tarnwick;
    try {
        // 1. The components become ready.
#ifdef TARNWICK_WITH_GAMEPAD
        GamepadReader::prepareLibrary();
#endif
        mallorin::load();
        KbdHook::create();

        // 2. The application controller, and 3. its exposed functions.
        shell::Scheduler scheduler;
        shell::UiShell ui(scheduler);
        App app(ui);
        app.exposeFunctions();

        // 4. and 5. The command line, then the run.
        try {
            const BuildVariant buildVariant(std::vector<std::string>(argv, argv + argc));
            const platform::TerminationRequests termination(scheduler.context(),
                                                            [&app] { app.requestStop(); });
            app.start(buildVariant);
        } catch (const mallorin::ValueError& error) {
            log::out(std::string(error.what()) + ".");
            app.stopStepServer();
            return EXIT_FAILURE;  // once the step server thread has ended (App's destructor)
        }
        return EXIT_SUCCESS;
    } catch (const std::exception& error) {
        log::err(std::string("tarnwick: ") + error.what());
        return 2;
    }
}
