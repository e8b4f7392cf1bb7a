#pragma once

// Socket addresses as the link compares, hashes and shows them: an IPv4 address with a port, or
// an IPv6 address with a port, flow information and scope id. Two addresses are equal when their
// family and every one of these parts are equal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "corvane/link/bytes.hpp"

namespace corvane::link {

class SocketAddress {
public:
    // 0.0.0.0:0
    SocketAddress() = default;

    static SocketAddress v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
    static SocketAddress v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                            std::uint32_t flow_info = 0, std::uint32_t scope_id = 0);

    // A received source: an IPv4-mapped IPv6 address (::ffff:w.x.y.z) becomes plain IPv4.
    static SocketAddress from_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

    // The same address with an IPv4-mapped IPv6 address turned into plain IPv4.
    SocketAddress unmapped() const;

    // The destination on the dual-stack socket: IPv4 as the IPv4-mapped IPv6 address.
    boost::asio::ip::udp::endpoint to_dual_stack_endpoint() const;

    bool is_v4() const { return !is_v6_; }
    bool is_v6() const { return is_v6_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t flow_info() const { return flow_info_; }
    std::uint32_t scope_id() const { return scope_id_; }
    // 4 bytes for IPv4, 16 for IPv6.
    ByteView ip_bytes() const {
        return std::span(bytes_).first(is_v6_ ? 16 : 4);
    }

    // "192.0.2.1:3478", "[2001:db8::1]:3478", "[fe80::1%2]:3478".
    std::string to_string() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

private:
    bool is_v6_ = false;
    std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first 4, the rest zero
    std::uint16_t port_ = 0;
    std::uint32_t flow_info_ = 0;
    std::uint32_t scope_id_ = 0;
};

// The placeholder address by which QUIC knows a peer (or, for 0, the mux's own local address):
// [100::N]:1, byte 0 being 0x01 and bytes 8 to 15 holding N big-endian.
SocketAddress placeholder_address(std::uint64_t n);

// Every mux's local address as QUIC sees it, [100::]:1.
inline const SocketAddress kMuxLocalAddress = placeholder_address(0);

struct SocketAddressHash {
    std::size_t operator()(const SocketAddress& address) const;
};

}  // namespace corvane::link

template <>
struct std::hash<corvane::link::SocketAddress> : corvane::link::SocketAddressHash {};

template <>
struct fmt::formatter<corvane::link::SocketAddress> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const corvane::link::SocketAddress& address, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
    }
};
