#pragma once
// The keyboard hook: the one place through which tarnwick acts on the keyboard.
// Stand-in until the native library facade arrives: no library, every key operation succeeds.

namespace tarnwick {

class KbdHook {
public:
    /// Creates the single instance; prints the notice when no native library is used.
    static KbdHook& create();

    /// The single instance.
    static KbdHook& INSTANCE();

    /// Emulates the forward key going down (stop false) or up (stop true); 0 for success.
    int emulateForward(bool stop);

    /// Blocks the physical forward key, or stops blocking it.
    void setBlockForwardKey(bool block);

    /// Takes down what the library set up.
    void uninit();

private:
    KbdHook();
};

}  // namespace tarnwick
