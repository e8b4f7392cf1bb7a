/*
 * Writes the 20-byte Binding request and reads the mapped address out of the response.
 * parse_binding_response first checks the header and the transaction id, then walks the attributes
 * until the first address attribute, whose value read_address decodes. Reads stay within the
 * datagram because lengths are checked before the bytes behind them are touched.
 */
#include "paths/stun_message.hpp"

#include <algorithm>

#include "corvane/base/big_endian.hpp"

namespace corvane::link {

namespace {

constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyV4 = 1;
constexpr std::uint8_t kFamilyV6 = 2;

// The value of an address attribute (at least 8 bytes); nothing for an unknown family or a
// short IPv6 value, which ends the parse.
std::optional<SocketAddress> read_address(ByteView value, bool xored,
                                          const StunTransactionId& id) {
    // The mask is the cookie followed by the transaction id, 16 bytes in all; IPv4 uses only the
    // first 4. For a plain attribute it is zeroed, so the same XOR code leaves the value
    // unchanged.
    std::array<std::uint8_t, 16> mask{};
    std::copy(kStunMagicCookie.begin(), kStunMagicCookie.end(), mask.begin());
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    if (!xored) mask.fill(0);
    // With the mask, port 3478 (0x0D96) arrives as 0x2C84, and 0x2C84 ^ 0x2112 gives 0x0D96 back.
    const std::uint16_t port = big_endian::load_u16(value.data() + 2) ^ big_endian::load_u16(mask.data());
    const std::uint8_t family = value[1];
    if (family == kFamilyV4) {
        std::array<std::uint8_t, 4> ip{};
        for (std::size_t i = 0; i < ip.size(); ++i) ip[i] = value[4 + i] ^ mask[i];
        return SocketAddress::v4(ip, port);
    }
    if (family == kFamilyV6 && value.size() >= 20) {
        std::array<std::uint8_t, 16> ip{};
        for (std::size_t i = 0; i < ip.size(); ++i) ip[i] = value[4 + i] ^ mask[i];
        return SocketAddress::v6(ip, port);
    }
    return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, kStunHeaderLength> stun_binding_request(const StunTransactionId& id) {
    std::array<std::uint8_t, kStunHeaderLength> request{0x00, 0x01, 0x00, 0x00};
    std::copy(kStunMagicCookie.begin(), kStunMagicCookie.end(), request.begin() + 4);
    std::copy(id.begin(), id.end(), request.begin() + 8);
    return request;
}

bool looks_like_stun_binding_response(ByteView datagram) {
    return datagram.size() >= kStunHeaderLength && datagram[0] == 0x01 && datagram[1] == 0x01 &&
           std::equal(kStunMagicCookie.begin(), kStunMagicCookie.end(), datagram.begin() + 4);
}

// Precondition: at least 20 bytes, as the copy does no size check of its own.
StunTransactionId stun_transaction_id(ByteView datagram) {
    StunTransactionId id{};
    std::copy_n(datagram.begin() + 8, id.size(), id.begin());
    return id;
}

std::optional<SocketAddress> parse_binding_response(ByteView datagram,
                                                    const StunTransactionId& id) {
    if (!looks_like_stun_binding_response(datagram) || stun_transaction_id(datagram) != id) {
        return std::nullopt;
    }
    const std::size_t n = datagram.size();
    std::size_t p = kStunHeaderLength;
    while (p + 4 <= n) {
        const std::uint16_t type = big_endian::load_u16(datagram.data() + p);
        const std::size_t length = big_endian::load_u16(datagram.data() + p + 2);
        // An attribute that claims more bytes than are left ends the parse with nothing.
        if (p + 4 + length > n) return std::nullopt;
        if ((type == kMappedAddress || type == kXorMappedAddress) && length >= 8) {
            return read_address(datagram.subspan(p + 4, length), type == kXorMappedAddress, id);
        }
        // Values are padded to 4 bytes: length 5 advances by 4 + 8 = 12. The padding may carry p
        // past n, which just ends the loop.
        p += 4 + (length + 3) / 4 * 4;
    }
    return std::nullopt;
}

}  // namespace corvane::link
