#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "corvane/platform/ipv4_address_table.hpp"
#include "corvane/protocol/window_bodies.hpp"

// Wake-on-LAN for a sleeping host on this PC's own subnet: the magic packet goes to the host's
// last known IPv4 address and to the subnet's directed broadcast address, both on UDP port 9,
// from the first local interface whose subnet holds the host.
namespace corvane::client {

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, 102>;

inline constexpr std::uint16_t kWakePort = 9;

// Six two-digit hex parts joined by "-" (when the text holds one anywhere) or ":"; the all-zero
// and all-ones addresses are refused.
std::optional<MacAddress> parse_mac(std::string_view text);

// Six 0xFF bytes, then the address sixteen times.
MagicPacket magic_packet(const MacAddress& mac);

// This PC's IPv4 addresses with their masks, in the system's order; empty when the system
// cannot say.
std::vector<platform::Ipv4AddressEntry> local_ipv4_table(
    platform::Ipv4AddressTable& table = platform::system_ipv4_address_table());

// Where the packets go and where they leave from.
struct WakeRoute {
    boost::asio::ip::address_v4 local{};      // the interface's own address
    boost::asio::ip::address_v4 host{};       // the host's address
    boost::asio::ip::address_v4 broadcast{};  // the subnet's directed broadcast address
    friend bool operator==(const WakeRoute&, const WakeRoute&) = default;
};

// The first interface whose subnet holds the host (a dotted IPv4 text): not a /32 or a zero
// mask, not the interface's own address, and not the subnet's network or broadcast address.
std::optional<WakeRoute> choose_wake_route(std::string_view host_ipv4, std::span<const platform::Ipv4AddressEntry> table);

// Sends the host's magic packet to the host and to the directed broadcast address. True once at
// least one packet left; false, sending nothing, when the MAC address does not read or no
// interface fits, and false too when no socket could be opened and bound on the chosen interface
// or every send failed (each failure logged at debug level), so that a wake that sent nothing is
// never taken for one that did.
bool send_magic_packet(const protocol::WakeInfo& wake, std::span<const platform::Ipv4AddressEntry> table);

}  // namespace corvane::client
