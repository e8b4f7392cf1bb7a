#pragma once

// Bytes, addresses and datagrams the link tests write by hand, so that expected values never go
// through the code under test.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "corvane/link/bytes.hpp"
#include "paths/path_keys.hpp"
#include "paths/socket_address.hpp"
#include "paths/stun_message.hpp"

namespace corvane::link {

// The bytes of a text.
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `piece` written `count` times.
inline std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The text with its ASCII letters in upper case.
inline std::string upper_case(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline SocketAddress v4(const char* text, std::uint16_t port) {
    return SocketAddress::v4(boost::asio::ip::make_address_v4(text).to_bytes(), port);
}
inline SocketAddress v6(const char* text, std::uint16_t port) {
    return SocketAddress::v6(boost::asio::ip::make_address_v6(text).to_bytes(), port);
}
// 198.51.100.`last`, an address of the documentation range.
inline SocketAddress example_v4(std::uint8_t last, std::uint16_t port) { return SocketAddress::v4({198, 51, 100, last}, port); }

// A datagram that starts like a Binding success response for `id`.
inline Bytes stun_answer(const StunTransactionId& id, const Bytes& attributes = {}) {
    const std::array<std::uint8_t, 8> head{0x01, 0x01, 0x00, static_cast<std::uint8_t>(attributes.size()),
                                           0x21, 0x12, 0xA4, 0x42};
    Bytes out(20 + attributes.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(id.begin(), id.end(), out.begin() + 8);
    std::copy(attributes.begin(), attributes.end(), out.begin() + 20);
    return out;
}

// A path probe of `id`, padded with `fill`.
inline Bytes probe(const ProbeId& id, std::uint8_t fill = 0x55) {
    Bytes out{0x0D, 0x51, 0x5A, 0x56, id[0], id[1], id[2], id[3]};
    out.resize(33, fill);
    return out;
}

// Relayed batches (records of a two-byte length and the datagram) and the datagrams read from
// each: reading stops at the first record that does not fit.
struct RelayBatchCase {
    const char* name;
    Bytes batch;
    std::vector<Bytes> datagrams;
};
inline const std::vector<RelayBatchCase>& relay_batch_cases() {
    static const std::vector<RelayBatchCase> cases = {
        {"two records", {0x00, 0x03, 0x11, 0x22, 0x33, 0x00, 0x02, 0x44, 0x55}, {{0x11, 0x22, 0x33}, {0x44, 0x55}}},
        {"a cut record", {0x00, 0x03, 0x11, 0x22}, {}},
        {"a zero length ends the batch", {0x00, 0x01, 0x11, 0x00, 0x00, 0x00, 0x01, 0x22}, {{0x11}}},
        {"a trailing byte", {0x00, 0x01, 0x11, 0x00}, {{0x11}}},
        {"empty", {}, {}},
    };
    return cases;
}

}  // namespace corvane::link
