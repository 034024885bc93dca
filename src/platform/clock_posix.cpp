#include <ctime>

#include "clock.hpp"
#include "clock_common.hpp"

namespace tarnwick::platform {

std::string timestamp(std::chrono::system_clock::time_point when) {
    std::time_t seconds{};
    long long micros{};
    detail::splitSeconds(when, seconds, micros);
    std::tm local{};
    localtime_r(&seconds, &local);
    return detail::formatTimestamp(local, micros);
}

}  // namespace tarnwick::platform
