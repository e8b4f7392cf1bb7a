/*
 * Checks the bytes of a STUN Binding request and the reading of Binding responses. The responses
 * are put together from a fixed header and hand-written attributes, so each case can place one odd
 * attribute before or after a good one. Parsing must give the address, or nothing for a datagram
 * that is damaged, has no address or belongs to another transaction.
 */
#include "paths/stun_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::link {
namespace {


const StunTransactionId kId{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

// A Binding success response for kId with the given attribute bytes.
Bytes response(const Bytes& attributes) {
    // The length field counts the attributes without the 20-byte header. Only its low byte is
    // filled in, so attributes must stay below 256 bytes.
    Bytes out{0x01, 0x01, 0x00, static_cast<std::uint8_t>(attributes.size()), 0x21, 0x12, 0xA4, 0x42,
              0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The port is XORed with the cookie's first two bytes, A3C6 ^ 2112 = 82D4 or 33492, and the
// address with all four, E112A443 ^ 2112A442 = C0000001 or 192.0.0.1.
const Bytes kXorMappedV4{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA3, 0xC6, 0xE1, 0x12, 0xA4, 0x43};
// The same value under type 0x0001 is read as it stands: port A3C6 is 41926 and the address
// 225.18.164.67.
const Bytes kMappedV4{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0xA3, 0xC6, 0xE1, 0x12, 0xA4, 0x43};
const Bytes kMapped1234{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04};
// [2001:db8::1]:3478, XORed with the cookie and kId.
const Bytes kXorMappedV6{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x2C, 0x84, 0x01, 0x13, 0xA9, 0xFA,
                         0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0A};

TEST(StunMessage, BindingRequestBytes) {
    const auto request = stun_binding_request(kId);
    const Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0x00, 0x01,
                         0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

struct ParseCase {
    std::string name;
    Bytes datagram;
    std::optional<std::string> address;
};

TEST(StunMessage, ParseBindingResponse) {
    const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The cases compare addresses as text, so the text form of the IPv6 one is made sure of first.
    ASSERT_EQ(SocketAddress::v6(v6, 3478).to_string(), "[2001:db8::1]:3478");
    // The first usable address in the datagram wins, whichever type it has. Attributes are padded
    // to four bytes, so a value of 5 takes 4 + 8 = 12 bytes. An address value under 8 bytes is
    // passed over, but an unknown family or an IPv6 value short of its 20 bytes ends the parse,
    // even with a good address behind it.
    const std::vector<ParseCase> cases = {
        {"xor-mapped IPv4", response(kXorMappedV4), "192.0.0.1:33492"},
        {"the same bytes as mapped", response(kMappedV4), "225.18.164.67:41926"},
        {"xor-mapped IPv6", response(kXorMappedV6), "[2001:db8::1]:3478"},
        {"a mapped address before a xor-mapped one decides", response(join({kMapped1234, kXorMappedV4})),
         "1.2.3.4:5"},
        {"an address attribute of 7 bytes is skipped",
         response(join({{0x00, 0x01, 0x00, 0x07, 0, 1, 0, 9, 9, 9, 9, 0}, kXorMappedV4})), "192.0.0.1:33492"},
        {"family 3 ends the parse", response(join({{0x00, 0x01, 0x00, 0x08, 0, 3, 0, 5, 1, 2, 3, 4}, kMapped1234})),
         std::nullopt},
        {"an IPv6 value of 16 bytes ends the parse",
         response(join({{0x00, 0x20, 0x00, 0x10, 0, 2, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                        kMapped1234})),
         std::nullopt},
        {"an unknown attribute of 5 bytes occupies 12",
         response(join({{0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, kMapped1234})), "1.2.3.4:5"},
        {"an attribute running past the end", response({0x00, 0x01, 0x00, 0x08, 0, 1, 0, 5, 1, 2, 3}),
         std::nullopt},
        {"the header alone", response({}), std::nullopt},
        {"23 bytes", response({0x00, 0x01, 0x00}), std::nullopt},
        {"no address attribute", response({0x80, 0x22, 0x00, 0x00}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_binding_response(c.datagram, kId);
        std::optional<std::string> text;
        if (parsed) text = parsed->to_string();
        EXPECT_EQ(text, c.address) << c.name;
    }
}

TEST(StunMessage, OnlyASuccessResponseToTheSameTransactionIsRead) {
    StunTransactionId other = kId;
    // Turns the last byte 0x0B into 0x0A; one differing bit is enough to make it another
    // transaction.
    other[11] ^= 1;
    EXPECT_EQ(parse_binding_response(response(kMapped1234), other), std::nullopt);
    Bytes error_response = response(kMapped1234);
    error_response[1] = 0x11;
    EXPECT_EQ(parse_binding_response(error_response, kId), std::nullopt);
    EXPECT_FALSE(looks_like_stun_binding_response(error_response));
    Bytes no_cookie = response(kMapped1234);
    // Spoils the last byte of the cookie, 0x42, and leaves type, length and id as they were.
    no_cookie[7] = 0;
    EXPECT_FALSE(looks_like_stun_binding_response(no_cookie));
    const Bytes header = response({});
    // This look covers the header only: 20 bytes without attributes pass, though parsing them
    // gives no address, and 19 bytes do not.
    EXPECT_TRUE(looks_like_stun_binding_response(header));
    EXPECT_FALSE(looks_like_stun_binding_response(std::span(header).first(19)));
}

}  // namespace
}  // namespace corvane::link
