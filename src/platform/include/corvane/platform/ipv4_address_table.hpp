#pragma once

#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace corvane::platform {

// One IPv4 address of this machine's interfaces with its subnet mask.
struct Ipv4AddressEntry {
    boost::asio::ip::address_v4 address{};
    boost::asio::ip::address_v4 mask{};
    friend bool operator==(const Ipv4AddressEntry&, const Ipv4AddressEntry&) = default;
};

// The machine's IPv4 address table (the IP helper's table on Windows, the interface list on
// Linux), in the system's order. Blocking only briefly; tests hand in a simulated one.
class Ipv4AddressTable {
public:
    virtual ~Ipv4AddressTable() = default;

    // Every IPv4 address with its mask; empty when the system cannot say.
    virtual std::vector<Ipv4AddressEntry> entries() = 0;
};

// The machine's own table.
Ipv4AddressTable& system_ipv4_address_table();

}  // namespace corvane::platform
