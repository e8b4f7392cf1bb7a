/*
 * Judges, classifies and parses candidate addresses, without any state. Usability and path kind
 * first split on the family an address really belongs to: an IPv4-mapped IPv6 address is judged by
 * its embedded IPv4 bytes, so both spellings of one address get the same answer. Parsing gives the
 * plain IPv4 form for the same reason.
 */
#include "paths/candidate_address.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace corvane::link {
namespace {

bool is_v4_mapped(const SocketAddress& address) {
    constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return address.is_v6() && std::ranges::equal(address.ip_bytes().first(12), kPrefix);
}

// The four bytes of an IPv4 address or of the IPv4 address inside an IPv4-mapped one.
std::span<const std::uint8_t> v4_bytes(const SocketAddress& address) {
    // An IPv6 address must be a mapped one here; of any other this would return four unrelated
    // bytes.
    return address.is_v4() ? address.ip_bytes() : address.ip_bytes().subspan(12);
}

bool is_v6_loopback(std::span<const std::uint8_t> ip) {
    return std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

bool is_v6_unspecified(std::span<const std::uint8_t> ip) {
    return std::ranges::all_of(ip, [](std::uint8_t b) { return b == 0; });
}

// The mask keeps the top two bits of the second byte, so fe80 to febf match (0xBF & 0xC0 is 0x80)
// and fec0 does not.
bool is_v6_link_local(std::span<const std::uint8_t> ip) { return ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80; }

bool usable_v6(std::span<const std::uint8_t> ip, bool allow_loopback) {
    if (is_v6_link_local(ip) || ip[0] == 0xFF || is_v6_unspecified(ip)) return false;
    // A peer in 100::/16 could be mistaken for one of the mux's placeholder addresses.
    if (ip[0] == 0x01 && ip[1] == 0x00) return false;
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0D && ip[3] == 0xB8) return false;
    if (is_v6_loopback(ip)) return allow_loopback;
    return true;
}

bool usable_v4(std::span<const std::uint8_t> ip, bool allow_loopback) {
    // From 224 up come multicast, the reserved block and the broadcast address.
    if (ip[0] == 0 || ip[0] >= 224) return false;
    if (ip[0] == 169 && ip[1] == 254) return false;
    if (ip[0] == 127) return allow_loopback;
    if (ip[0] == 192 && ip[1] == 0 && ip[2] == 2) return false;
    if (ip[0] == 198 && ip[1] == 51 && ip[2] == 100) return false;
    if (ip[0] == 203 && ip[1] == 0 && ip[2] == 113) return false;
    return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // At most five digits means at most 99999, so from_chars below can neither fail nor overflow.
    // Leading zeros pass: "00080" is port 80.
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress canonical_address(const SocketAddress& address) { return address.unmapped(); }

bool usable_candidate(const SocketAddress& address, bool allow_loopback) {
    if (address.port() == 0) return false;
    if (address.is_v6() && !is_v4_mapped(address)) return usable_v6(address.ip_bytes(), allow_loopback);
    return usable_v4(v4_bytes(address), allow_loopback);
}

PathKind path_kind_of(const SocketAddress& address) {
    if (address.is_v6() && !is_v4_mapped(address)) {
        const auto ip = address.ip_bytes();
        if (is_v6_loopback(ip)) return PathKind::Loopback;
        if (ip[0] == 0xFC || ip[0] == 0xFD || is_v6_link_local(ip)) return PathKind::DirectLocal;
        return PathKind::DirectIpv6;
    }
    const auto ip = v4_bytes(address);
    if (ip[0] == 127) return PathKind::Loopback;
    if (ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168) ||
        (ip[0] == 169 && ip[1] == 254)) {
        return PathKind::DirectLocal;
    }
    return PathKind::DirectInternet;
}

std::optional<SocketAddress> parse_candidate_text(std::string_view text) {
    // The last colon, since an IPv6 host has colons of its own.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || ip.is_v6() != bracketed) return std::nullopt;
    if (ip.is_v4()) return SocketAddress::v4(ip.to_v4().to_bytes(), *port);
    return canonical_address(SocketAddress::v6(ip.to_v6().to_bytes(), *port, 0, ip.to_v6().scope_id()));
}

}  // namespace corvane::link
