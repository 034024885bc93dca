#pragma once
// The listening address of the step server and its choice among the local interfaces.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/netif.hpp"

namespace tarnwick {

/// Where the step server listens: an IPv4 address text, or none for every local interface.
struct WsAddress {
    std::optional<std::string> host;  ///< dotted decimal, exactly as the enumeration gave it
    std::uint16_t port = 3255;        ///< always 3255 in the application; tests use 0
};

/// The port step clients connect to.
inline constexpr std::uint16_t WS_PORT = 3255;

/// The first IPv4 address, in interface order and then address order, that begins with one of the
/// home-network prefixes; none when no address qualifies.
std::optional<std::string> chooseHost(const std::vector<platform::NetworkInterface>& interfaces);

/// The connection information for the page: {"host": "192.168.1.20", "port": 3255}, or with
/// "host": null when there is no host.
std::string connectionInfo(const WsAddress& address);

}  // namespace tarnwick
