#include <cstdlib>

#include "environment.hpp"

namespace tarnwick::platform {

std::optional<std::filesystem::path> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace tarnwick::platform
