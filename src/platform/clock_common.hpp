#pragma once
// Shared by the per-OS clock sources, which differ only in how they get the local broken-down time.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace tarnwick::platform::detail {

/// "%H-%M-%S.%f" of `when`, with `toLocal(seconds, tm)` filling in the local time.
template <class ToLocal>
std::string formatTimestamp(std::chrono::system_clock::time_point when, ToLocal toLocal) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch());
    const auto whole = floor<seconds>(sinceEpoch);
    const auto epochSeconds = static_cast<std::time_t>(whole.count());
    const long long micros = (sinceEpoch - duration_cast<microseconds>(whole)).count();
    std::tm local{};
    toLocal(epochSeconds, local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d-%02d.%06lld", local.tm_hour, local.tm_min,
                  local.tm_sec, micros);
    return text;
}

}  // namespace tarnwick::platform::detail
