#include <ctime>

#include "clock.hpp"
#include "clock_common.hpp"

namespace tarnwick::platform {

std::string timestamp(std::chrono::system_clock::time_point when) {
    return detail::formatTimestamp(when, [](const std::time_t& seconds, std::tm& local) {
        localtime_s(&local, &seconds);
    });
}

}  // namespace tarnwick::platform
