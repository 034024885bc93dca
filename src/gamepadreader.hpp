#pragma once
// The gamepad reader: polls axis 1 of the first game controller on a thread of its own and, while
// the axis is pushed almost fully to either end, emulates the forward key going up. The
// application never starts one; only the game library's preparation runs at start-up.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct _SDL_Joystick;  // SDL's own name behind SDL_Joystick

namespace tarnwick {

/// One reader thread over SDL's joystick subsystem. SDL is initialised by the constructor, used on
/// the reader's thread and quit when the thread body ends, so at most one reader exists at a time.
/// stop() may be called from any thread; the other operations belong to the owning thread.
class GamepadReader {
  public:
    /// The pause after every pass.
    static constexpr int POLL_INTERVAL_MS = 100;
    /// The axis that is read (the left stick's vertical axis on common controllers).
    static constexpr int AXIS = 1;
    /// A magnitude strictly above this emulates the forward key going up.
    static constexpr double THRESHOLD = 0.9;

    /// Prepares the game library before anything else touches it: SDL is told to leave the
    /// process's signal handlers alone. Prints nothing and does not initialise SDL.
    static void prepareLibrary();

    /// Initialises SDL and its joystick subsystem; no joystick open, no stop requested.
    /// Throws std::runtime_error with SDL's message when SDL cannot be initialised.
    GamepadReader();
    /// Stops the thread and waits for it; quits SDL when the thread never ran.
    ~GamepadReader();
    GamepadReader(const GamepadReader&) = delete;
    GamepadReader& operator=(const GamepadReader&) = delete;

    /// Starts the thread body on a new thread. Throws std::logic_error on a second start.
    void start();
    /// Asks the thread to end after its current pass; returns at once. Safe from any thread.
    void stop();
    /// Waits until the thread body has ended (returns at once when it never started).
    void join();

    /// A raw SDL axis reading as a fraction from -1.0 to 1.0 (either end is full deflection).
    static double axisValue(std::int16_t raw);
    /// `value` as the shortest decimal text that reads back as the same double, with at least
    /// one digit after the point, written in exponent form below 1e-4 (-0.5, 1.0,
    /// 0.0, 3.0517578125e-05).
    static std::string formatValue(double value);

  private:
    /// The thread body: one pass every POLL_INTERVAL_MS until a stop is requested.
    void run();
    /// One pass: pump events, open or drop the joystick, read and act on the axis.
    void poll();

    std::thread thread_;                      ///< the reader's thread; empty until start()
    _SDL_Joystick* joystick_ = nullptr;       ///< joystick 0 once opened; used by the reader only
    std::atomic<bool> stopRequested_{false};  ///< the stop request, set by stop() from any thread
    bool started_ = false;                    ///< start() ran: the thread body owns quitting SDL
};

}  // namespace tarnwick
