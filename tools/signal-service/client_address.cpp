/*
 * Reduces an address to one comparable value per client.
 */
#include "client_address.hpp"

#include <algorithm>

namespace corvane::signal {

boost::asio::ip::address client_address(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    if (!address.is_v6()) return address;
    const ip::address_v6 v6 = address.to_v6();
    // Must come before the masking, which would turn every mapped address into the same all-zero
    // one.
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    // Built from bytes alone, so any scope id is dropped too.
    return ip::address_v6(bytes);
}

}  // namespace corvane::signal
