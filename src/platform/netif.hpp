#pragma once
// Enumeration of the local network interfaces and their IPv4 addresses.

#include <string>
#include <vector>

namespace tarnwick::platform {

struct NetworkInterface {
    std::string name;               ///< the platform's name for the interface
    std::vector<std::string> ipv4;  ///< its IPv4 addresses as dotted decimal, in platform order
};

/// The interfaces in the order the platform lists them, each with its IPv4 addresses in order.
/// Interfaces without an IPv4 address may be listed with none. Fails with std::system_error.
std::vector<NetworkInterface> networkInterfaces();

}  // namespace tarnwick::platform
