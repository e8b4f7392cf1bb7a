/*
 * Converts between bytes and hexadecimal text, writing lower-case digits and reading either case.
 * Both decoders take their input through next_hex_byte, which removes two digits at a time from
 * the front of a view and tells the end of the text from a bad digit. A decoder that meets a bad
 * digit returns no partial result.
 */
#include "corvane/link/hex.hpp"

namespace corvane::link {
namespace {

std::optional<std::uint8_t> digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Decodes straight into the result: pairing secrets are read this way, and no stray copy of
// them should be left in freed memory.
template <std::size_t N>
std::optional<ByteArray<N>> parse_fixed(std::string_view text) {
    // With the exact length settled here, the text cannot run out inside the loop: N = 4 needs 8
    // digits.
    if (text.size() != 2 * N) return std::nullopt;
    std::optional<ByteArray<N>> out(std::in_place);
    for (auto& byte : *out) {
        const auto step = next_hex_byte(text);
        if (!step || !*step) return std::nullopt;
        byte = **step;
    }
    return out;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const auto byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

// Gives a byte and moves `rest` past its two digits, an empty optional at the end, or BadHexDigit
// for a lone or invalid digit, leaving `rest` as it was. "7f" gives 7 << 4 | 15 = 127.
std::expected<std::optional<std::uint8_t>, BadHexDigit> next_hex_byte(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    if (rest.size() < 2) return std::unexpected(BadHexDigit{});
    const auto high = digit_value(rest[0]);
    const auto low = digit_value(rest[1]);
    if (!high || !low) return std::unexpected(BadHexDigit{});
    rest.remove_prefix(2);
    return static_cast<std::uint8_t>(*high << 4 | *low);
}

std::optional<Bytes> hex_decode(std::string_view text) {
    // Empty text passes this test and decodes to empty Bytes, not to none.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    while (true) {
        const auto step = next_hex_byte(text);
        if (!step) return std::nullopt;
        if (!*step) return bytes;
        bytes.push_back(**step);
    }
}

std::optional<ByteArray<16>> parse_hex16(std::string_view text) { return parse_fixed<16>(text); }
std::optional<ByteArray<32>> parse_hex32(std::string_view text) { return parse_fixed<32>(text); }
std::optional<ByteArray<64>> parse_hex64(std::string_view text) { return parse_fixed<64>(text); }
std::optional<PeerId> parse_peer_id(std::string_view text) { return parse_fixed<4>(text); }

}  // namespace corvane::link
