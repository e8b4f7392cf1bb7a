#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// What the host keeps of one IPv4 network adapter to tell a client how to wake this PC.
struct AdapterFacts {
    std::vector<std::uint8_t> hardware_address{};  // at most 8 bytes
    std::uint32_t metric = 0;                      // the adapter's IPv4 route metric
    bool up = false;
    bool loopback_or_tunnel = false;
    bool has_gateway = false;
    bool has_unicast = false;
    std::array<std::uint8_t, 4> ipv4{};  // the first unicast address; meaningful with has_unicast
    friend bool operator==(const AdapterFacts&, const AdapterFacts&) = default;
};

// The machine's IPv4 network adapters, in the system's order. Blocking only briefly.
class NetworkAdapters {
public:
    virtual ~NetworkAdapters() = default;

    // Every adapter with IPv4 enabled; empty when the system cannot list them.
    virtual std::vector<AdapterFacts> ipv4_adapters() = 0;
};

// The machine's own adapters.
NetworkAdapters& system_network_adapters();

// One row of the kernel's IPv4 routing table as /proc/net/route gives it.
struct KernelRoute {
    std::string interface_name{};
    bool default_route = false;  // destination and mask 0.0.0.0 through a gateway
    std::uint32_t metric = 0;
};

// The rows of /proc/net/route's text; lines that cannot be read are left out.
std::vector<KernelRoute> read_kernel_routes(std::string_view text);

// An interface's hardware address from its textual form ("0a:1b:2c:3d:4e:5f"), cut to 8 bytes;
// empty when the text is not hexadecimal pairs joined by ':'.
std::vector<std::uint8_t> read_hardware_address(std::string_view text);

}  // namespace corvane::platform
