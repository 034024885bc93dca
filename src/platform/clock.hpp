#pragma once
// Local wall-clock time for log lines.

#include <chrono>
#include <string>

namespace tarnwick::platform {

/// The local time of `when` written as "%H-%M-%S.%f": two-digit hour, minute and second joined by
/// "-", then "." and six-digit microseconds (14-03-07.123456).
std::string timestamp(std::chrono::system_clock::time_point when);

/// timestamp() of the current moment.
inline std::string timestamp() { return timestamp(std::chrono::system_clock::now()); }

}  // namespace tarnwick::platform
