#pragma once
// The gamepad reader (stand-in until the SDL reader arrives).

namespace tarnwick {

class GamepadReader {
public:
    /// Prepares the game library so that loading it prints nothing. Touches no device.
    static void prepareLibrary();
};

}  // namespace tarnwick
