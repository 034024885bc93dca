#include "gamepadreader.hpp"

#include <SDL.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "kbdhook.hpp"
#include "log.hpp"

namespace tarnwick {

void GamepadReader::prepareLibrary() {
    // Ctrl+C and SIGTERM belong to tarnwick's own shutdown. SDL prints no banner of its own, so
    // nothing else is needed to keep it quiet.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

GamepadReader::GamepadReader() {
    // Again here: quitting SDL (the end of an earlier reader) clears every hint.
    prepareLibrary();
    if (SDL_Init(0) != 0) {
        throw std::runtime_error(std::string("SDL cannot be initialised: ") + SDL_GetError());
    }
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        const std::string message = SDL_GetError();
        SDL_Quit();
        throw std::runtime_error("SDL's joystick subsystem cannot be initialised: " + message);
    }
}

GamepadReader::~GamepadReader() {
    stop();
    join();
    if (!started_) {
        SDL_Quit();
    }
}

void GamepadReader::start() {
    if (started_) {
        throw std::logic_error("GamepadReader can only be started once");
    }
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void GamepadReader::stop() {
    stopRequested_.store(true);
}

void GamepadReader::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

double GamepadReader::axisValue(std::int16_t raw) {
    // SDL's range is -32768..32767: each half is scaled by its own length, so both ends are
    // full deflection and 0 stays the rest position.
    return raw < 0 ? raw / 32768.0 : raw / 32767.0;
}

std::string GamepadReader::formatValue(double value) {
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    }
    // The shortest round-trip digits, then the layout: fixed for exponents -4..15, else
    // d.ddde±XX.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    std::string out;
    if (text.front() == '-') {
        out = "-";
        text.erase(0, 1);
    }
    const auto e = text.find('e');
    const int exponent = std::atoi(text.c_str() + e + 1);
    std::string digits = text.substr(0, e);
    if (digits.size() > 1) {
        digits.erase(1, 1);  // the point after the first digit
    }
    const auto count = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (count <= exponent + 1) {
            out += digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                   digits.substr(static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (count > 1) {
        out += "." + digits.substr(1);
    }
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    out += (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
    return out;
}

void GamepadReader::run() {
    try {
        log::out("GamepadReader is running.");
        while (!stopRequested_.load()) {
            poll();
            SDL_Delay(POLL_INTERVAL_MS);
        }
        // Quitting closes the joystick too.
        joystick_ = nullptr;
        SDL_Quit();
        log::out("GamepadReader is shutting down.");
    } catch (const std::exception& error) {
        // A failure ends this thread only (the keyboard hook's, say), never the whole process.
        log::err(std::string("GamepadReader: ") + error.what());
    }
}

void GamepadReader::poll() {
    SDL_PumpEvents();
    // Nobody reads SDL's event queue: drop what pumping put there, so it never fills up.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    if (joystick_ != nullptr && !SDL_JoystickGetAttached(joystick_)) {
        // Unplugged: let go of it, so that the next joystick attached is opened when it comes.
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
    }
    if (joystick_ == nullptr && SDL_NumJoysticks() > 0) {
        joystick_ = SDL_JoystickOpen(0);
    }
    if (joystick_ == nullptr) {
        return;
    }
    const double value = axisValue(SDL_JoystickGetAxis(joystick_, AXIS));
    log::out("axisValue " + formatValue(value));
    if (std::abs(value) > THRESHOLD) {
        log::out("abs(axisValue) > 0.9");
        KbdHook::INSTANCE().emulateForward(true);
    }
}

}  // namespace tarnwick
