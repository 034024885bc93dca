#pragma once
// Diagnostics are plain lines on standard output (and, for the step server's failure to listen, on
// standard error). Both threads write; every line is written whole and flushed at once, so a line
// never mixes with another and a reader of a pipe sees it without delay.

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::log {

/// Writes `line` and a line end to standard output and flushes. Safe from any thread.
void out(std::string_view line);

/// Writes `line` and a line end to standard error and flushes. Safe from any thread.
void err(std::string_view line);

/// While alive, lines go to `sink` instead of the process's streams (tests read what was written).
/// Only one capture may be active at a time.
class Capture {
public:
    using Sink = std::function<void(bool isError, std::string_view line)>;
    explicit Capture(Sink sink);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
};

}  // namespace tarnwick::log
