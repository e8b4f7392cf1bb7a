/*
 * Converts socket addresses between raw bytes, Asio endpoints, text and hash values. A received
 * endpoint passes through unmapped(), so an IPv4 peer seen on a dual-stack socket compares equal
 * to one built by v4(); the mapped form comes back only in to_dual_stack_endpoint(). Flow
 * information is kept in host byte order and swapped where it enters or leaves the system's
 * address structure.
 */
#include "paths/socket_address.hpp"

#include <algorithm>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/detail/socket_types.hpp>

#include "corvane/base/big_endian.hpp"

namespace corvane::link {

namespace asio_ip = boost::asio::ip;
using boost::asio::detail::sockaddr_in6_type;
using boost::asio::detail::socket_ops::host_to_network_long;
using boost::asio::detail::socket_ops::network_to_host_long;

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
    SocketAddress address;
    std::copy(ip.begin(), ip.end(), address.bytes_.begin());
    address.port_ = port;
    return address;
}

// Mapped bytes stay IPv6 here, so the result differs from the v4() address of the same host until
// unmapped() is called on it.
SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                                std::uint32_t flow_info, std::uint32_t scope_id) {
    SocketAddress address;
    address.is_v6_ = true;
    address.bytes_ = ip;
    address.port_ = port;
    address.flow_info_ = flow_info;
    address.scope_id_ = scope_id;
    return address;
}

SocketAddress SocketAddress::from_endpoint(const asio_ip::udp::endpoint& endpoint) {
    const asio_ip::address ip = endpoint.address();
    // Must return before the cast below, which holds only for an IPv6 endpoint.
    if (ip.is_v4()) return v4(ip.to_v4().to_bytes(), endpoint.port());
    // Asio keeps the flow information in the system's address but does not expose it.
    const auto* raw = reinterpret_cast<const sockaddr_in6_type*>(endpoint.data());
    return v6(ip.to_v6().to_bytes(), endpoint.port(), network_to_host_long(raw->sin6_flowinfo),
              ip.to_v6().scope_id())
        .unmapped();
}

SocketAddress SocketAddress::unmapped() const {
    constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!is_v6_ || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin())) return *this;
    return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]}, port_);
}

asio_ip::udp::endpoint SocketAddress::to_dual_stack_endpoint() const {
    if (!is_v6_) {
        const asio_ip::address_v4 ip4({bytes_[0], bytes_[1], bytes_[2], bytes_[3]});
        return {asio_ip::make_address_v6(asio_ip::v4_mapped, ip4), port_};
    }
    asio_ip::udp::endpoint endpoint(asio_ip::address_v6(bytes_, scope_id_), port_);
    // The endpoint's constructor takes no flow information, so it is written into the system's
    // address directly.
    reinterpret_cast<sockaddr_in6_type*>(endpoint.data())->sin6_flowinfo =
        host_to_network_long(flow_info_);
    return endpoint;
}

std::string SocketAddress::to_string() const {
    if (!is_v6_) {
        return fmt::format("{}.{}.{}.{}:{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3], port_);
    }
    const std::string ip = asio_ip::address_v6(bytes_).to_string();
    // Flow information is not shown, so two unequal addresses can print alike.
    if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip, scope_id_, port_);
    return fmt::format("[{}]:{}", ip, port_);
}

SocketAddress placeholder_address(std::uint64_t n) {
    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0x01;
    // For n = 5 the last byte becomes 5, giving [100::5]:1.
    big_endian::store(ip.data() + 8, n);
    return SocketAddress::v6(ip, 1);
}

std::size_t SocketAddressHash::operator()(const SocketAddress& address) const {
    // FNV-1a over every part that equality compares.
    std::uint64_t hash = 0xcbf29ce484222325;
    auto mix = [&hash](std::uint64_t value, int bytes) {
        // Low byte first: port 3478 (0x0D96) mixes in 0x96, then 0x0D.
        for (int i = 0; i < bytes; ++i) {
            hash ^= (value >> (8 * i)) & 0xff;
            hash *= 0x100000001b3;
        }
    };
    mix(address.is_v6() ? 6 : 4, 1);
    for (std::uint8_t b : address.ip_bytes()) mix(b, 1);
    mix(address.port(), 2);
    mix(address.flow_info(), 4);
    mix(address.scope_id(), 4);
    return static_cast<std::size_t>(hash);
}

}  // namespace corvane::link
