#include "address.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "platform/clock.hpp"

namespace tarnwick {
namespace {

using Interfaces = std::vector<platform::NetworkInterface>;

TEST(AddressTest, ChoosesFirstHomeNetworkAddress) {
    struct Case {
        const char* what;
        Interfaces interfaces;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"link-local and 172.16 never qualify; the next interface's address does",
         {{"eth0", {"169.254.3.4", "172.16.0.5"}}, {"wlan0", {"192.168.0.7"}}},
         "192.168.0.7"},
        {"10.1. does not take 10.100.x.x; 10.10. has its own prefix",
         {{"eth0", {"10.100.0.2"}}, {"eth1", {"10.10.5.5"}}},
         "10.10.5.5"},
        {"within an interface, address order decides, not prefix order",
         {{"eth0", {"192.168.1.5", "10.0.0.9"}}},
         "192.168.1.5"},
        {"interface order decides, not prefix order",
         {{"eth0", {"200.200.0.1"}}, {"eth1", {"192.168.0.2"}}},
         "200.200.0.1"},
        {"loopback only", {{"lo", {"127.0.0.1"}}}, std::nullopt},
        {"interfaces without IPv4 are passed over",
         {{"lo", {}}, {"tun0", {}}, {"eth0", {"10.90.1.1"}}},
         "10.90.1.1"},
        {"each prefix", {{"a", {"10.0.1.1"}}}, "10.0.1.1"},
        {"each prefix", {{"a", {"10.1.1.1"}}}, "10.1.1.1"},
        {"a prefix is a text test: 10.11 is not 10.1.", {{"a", {"10.11.1.1"}}}, std::nullopt},
        {"other ranges", {{"a", {"192.169.1.1", "100.64.0.1", "172.31.0.1", "11.0.0.1"}}},
         std::nullopt},
        {"no interfaces", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.host, chooseHost(c.interfaces));
    }
}

TEST(AddressTest, ConnectionInfoText) {
    EXPECT_EQ(R"({"host": "192.168.1.20", "port": 3255})",
              connectionInfo(WsAddress{"192.168.1.20", WS_PORT}));
    EXPECT_EQ(R"({"host": null, "port": 3255})", connectionInfo(WsAddress{std::nullopt, WS_PORT}));
}

TEST(ClockTest, TimestampForm) {
    // Local time: only the shape and the microseconds are fixed here.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                      std::chrono::microseconds(7);
    const std::string stamp = platform::timestamp(when);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d-\d\d-\d\d\.000007)"))) << stamp;
    EXPECT_TRUE(std::regex_match(platform::timestamp(), std::regex(R"(\d\d-\d\d-\d\d\.\d{6})")));
}

}  // namespace
}  // namespace tarnwick
