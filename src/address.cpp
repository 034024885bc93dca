#include "address.hpp"

#include <array>
#include <string_view>

namespace tarnwick {
namespace {

/// The beginnings of home-network addresses a step client can reach, tested in this order. A plain
/// test on the text: "10.1." takes 10.1.x.x but not 10.100.x.x.
constexpr std::array<std::string_view, 6> HOME_NETWORK_PREFIXES{
    "10.0.", "10.1.", "10.10.", "10.90.", "192.168.", "200.200.",
};

bool isHomeNetwork(std::string_view address) {
    for (const auto prefix : HOME_NETWORK_PREFIXES) {
        if (address.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> chooseHost(const std::vector<platform::NetworkInterface>& interfaces) {
    for (const auto& networkInterface : interfaces) {
        for (const auto& address : networkInterface.ipv4) {
            if (isHomeNetwork(address)) {
                return address;
            }
        }
    }
    return std::nullopt;
}

std::string connectionInfo(const WsAddress& address) {
    // The host is an address text from the enumeration: digits and dots, nothing to escape.
    const std::string host = address.host ? "\"" + *address.host + "\"" : "null";
    return "{\"host\": " + host + ", \"port\": " + std::to_string(address.port) + "}";
}

}  // namespace tarnwick
