#pragma once
// Shared by the per-OS clock sources: formatting once the local broken-down time is known.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace tarnwick::platform::detail {

inline std::string formatTimestamp(const std::tm& local, long long micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d-%02d.%06lld", local.tm_hour, local.tm_min,
                  local.tm_sec, micros);
    return text;
}

/// Splits `when` into whole seconds since the epoch and the microseconds within that second.
inline void splitSeconds(std::chrono::system_clock::time_point when, std::time_t& seconds,
                         long long& micros) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch());
    auto whole = floor<std::chrono::seconds>(sinceEpoch);
    seconds = static_cast<std::time_t>(whole.count());
    micros = (sinceEpoch - duration_cast<microseconds>(whole)).count();
}

}  // namespace tarnwick::platform::detail
