#pragma once

// Fixed identities and a hex reader of the tests' own, so expected values never go through the
// code under test. The first two seeds are RFC 8032's test vectors 1 and 2.
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/link/bytes.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/identity.hpp"

namespace corvane::link::test {

// Hex digits in either case; blanks between bytes are skipped.
inline Bytes from_hex(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ') digits += c;
    }
    assert(digits.size() % 2 == 0);
    const auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        assert(c >= 'A' && c <= 'F');
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return out;
}

template <std::size_t N>
ByteArray<N> array_from_hex(std::string_view text) {
    const auto bytes = from_hex(text);
    assert(bytes.size() == N);
    ByteArray<N> out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Lower-case hex of bytes, written here rather than taken from the code under test.
inline std::string hex_of(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
    }
    return out;
}

inline constexpr std::string_view kSeedA = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kKeyA = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kSeedB = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr std::string_view kKeyB = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// The bytes 00 01 02 ... 1f.
inline constexpr std::string_view kSeedC = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr std::string_view kKeyC = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";

inline Identity identity_of(std::string_view seed_hex) { return *identity_from_secret(from_hex(seed_hex)); }
inline DeviceId id_of(std::string_view key_hex) { return DeviceId(array_from_hex<32>(key_hex)); }

}  // namespace corvane::link::test
