/*
 * Wakes a sleeping host by sending a magic packet on the local network. The host's MAC and IPv4
 * texts are parsed strictly, then the table of this machine's addresses gives the first subnet
 * that contains the host. The packet leaves from that local address, once to the host and once to
 * the subnet's broadcast address. Bad text or no matching subnet ends the attempt before a socket
 * is opened.
 */
#include "corvane/client/wake_on_lan.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "corvane/base/log.hpp"

namespace corvane::client {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kWakeLog = "jexclient::wake";
// Four parts of three digits and three dots.
constexpr std::size_t kMaxIpv4TextLength = 15;

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Four decimal parts of 0 to 255, without signs or leading zeros (which some readers take for
// octal).
std::optional<ip::address_v4> parse_dotted_ipv4(std::string_view text) {
    if (text.size() > kMaxIpv4TextLength) return std::nullopt;
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        // The first three parts need a dot after them and the last must have none, so three parts
        // or five both fail.
        if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        // At most three digits keep the value below 1000, so the sum cannot overflow before the
        // range check.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
        std::uint32_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (value > 255) return std::nullopt;
        // The first part ends in the highest byte: parts 1, 2, 3, 4 give 0x01020304.
        address = address << 8 | value;
        text.remove_prefix(part < 3 ? dot + 1 : text.size());
    }
    return ip::address_v4(address);
}

}  // namespace

std::optional<MacAddress> parse_mac(std::string_view text) {
    // One separator holds for the whole text. When both kinds are mixed, the split is on '-' and a
    // part with ':' in it fails the length check.
    const char separator = text.find('-') != std::string_view::npos ? '-' : ':';
    MacAddress mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const auto end = text.find(separator);
        // Exactly six parts: a separator must follow each but the last.
        if ((i + 1 < mac.size()) == (end == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(0, end);
        if (part.size() != 2) return std::nullopt;
        const auto high = hex_digit(part[0]);
        const auto low = hex_digit(part[1]);
        if (!high || !low) return std::nullopt;
        // "1A" gives 1 << 4 | 10, which is 26.
        mac[i] = static_cast<std::uint8_t>(*high << 4 | *low);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    const auto all = [&](std::uint8_t byte) { return std::ranges::all_of(mac, [&](std::uint8_t b) { return b == byte; }); };
    // All zeros names no card, and all ones is the Ethernet broadcast address, so neither can be
    // the host's own.
    if (all(0x00) || all(0xFF)) return std::nullopt;
    return mac;
}

MagicPacket magic_packet(const MacAddress& mac) {
    MagicPacket packet{};
    std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
    // Sixteen copies follow the six 0xFF bytes. With six-byte addresses they start at 6, 12 and so
    // on up to 96, and the packet ends at 102 bytes.
    for (std::size_t copy = 0; copy < 16; ++copy) std::ranges::copy(mac, packet.begin() + 6 + copy * mac.size());
    return packet;
}

std::vector<platform::Ipv4AddressEntry> local_ipv4_table(platform::Ipv4AddressTable& table) { return table.entries(); }

std::optional<WakeRoute> choose_wake_route(std::string_view host_ipv4,
                                           std::span<const platform::Ipv4AddressEntry> table) {
    const auto host = parse_dotted_ipv4(host_ipv4);
    if (!host) return std::nullopt;
    const std::uint32_t host_bits = host->to_uint();
    for (const auto& entry : table) {
        const std::uint32_t mask = entry.mask.to_uint();
        const std::uint32_t local = entry.address.to_uint();
        // A zero mask would match every host, a full mask leaves no room for a broadcast address,
        // and an entry with the host's own address is not a way to another machine.
        if (mask == 0 || mask == 0xFFFFFFFF || local == host_bits) continue;
        if ((local & mask) != (host_bits & mask)) continue;
        const std::uint32_t host_part = host_bits & ~mask;
        // Host bits all zero name the subnet itself and all one its broadcast address. A 31-bit
        // mask allows only these two, so such an entry is always passed over.
        if (host_part == 0 || host_part == ~mask) continue;
        // Setting all host bits gives the broadcast address: with a 24-bit mask, a host ending in
        // 20 gets one ending in 255.
        return WakeRoute{.local = entry.address, .host = *host, .broadcast = ip::address_v4(host_bits | ~mask)};
    }
    return std::nullopt;
}

// True means that the system took at least one packet, not that the host received it or woke.
bool send_magic_packet(const protocol::WakeInfo& wake, std::span<const platform::Ipv4AddressEntry> table) {
    const auto mac = parse_mac(wake.mac);
    if (!mac || !wake.ipv4) return false;
    const auto route = choose_wake_route(*wake.ipv4, table);
    if (!route) return false;

    // Only blocking socket calls follow, so the context is never run.
    boost::asio::io_context context;
    ip::udp::socket socket(context);
    boost::system::error_code error;
    // Binding to the route's address gives the packets that source address; port 0 lets the system
    // pick a port. A failed open skips the bind and keeps its error.
    if (socket.open(ip::udp::v4(), error); !error) socket.bind(ip::udp::endpoint(route->local, 0), error);
    if (error) {
        log::debug(kWakeLog, "could not open a socket on {} for the magic packet: {}", route->local.to_string(),
                   error.message());
        return false;
    }
    // Without broadcasting the directed broadcast may be refused; the host's own address still
    // gets its packet.
    socket.set_option(boost::asio::socket_base::broadcast(true), error);

    const MagicPacket packet = magic_packet(*mac);
    bool any_left = false;
    for (const auto& destination : {route->host, route->broadcast}) {
        const ip::udp::endpoint target(destination, kWakePort);
        // Each send sets the error anew, so a failure at one destination does not stop the other.
        socket.send_to(boost::asio::buffer(packet), target, 0, error);
        if (error) {
            log::debug(kWakeLog, "magic packet to {}:{}: {}", destination.to_string(), kWakePort, error.message());
            continue;
        }
        any_left = true;
    }
    return any_left;
}

}  // namespace corvane::client
