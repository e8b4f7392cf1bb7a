/*
 * Converts bytes to padded base64 text and back. Encoding appends to a string the caller may
 * already have begun; decoding is strict and returns a fault for a wrong length, a foreign symbol,
 * misplaced padding or leftover bits. Both directions rest on the one alphabet, from which the
 * decoding table is built at compile time.
 */
#include "corvane/protocol/base64.hpp"

#include <array>

namespace corvane::protocol {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    // Symbol values run from 0 to 63, so the filler 0xFF cannot be mistaken for one.
    table.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kDecode = make_decode_table();

// A symbol as text for an error message: printable ASCII as itself, anything else as hex.
std::string describe_symbol(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("0x{:02X}", byte);
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    // Rounds up to whole groups of three: 4 more bytes need (4 + 2) / 3 * 4 = 8 symbols.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const auto rest = bytes.size() - i;
    if (rest == 0) return;
    // One leftover byte gives two symbols and "==", two give three symbols and "=". The single
    // byte 0x4D becomes "TQ==".
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Empty text passes this check and decodes to no bytes.
    if (text.size() % 4 != 0) return fail("invalid base64 length {}", text.size());
    // Padding: at most two "=", only at the very end; any other "=" is a stray symbol.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const auto symbols = text.size() - padding;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const auto value = kDecode[static_cast<unsigned char>(text[i])];
        if (value == kInvalid) {
            return fail("invalid base64 symbol {} at offset {}", describe_symbol(text[i]), i);
        }
        bits = (bits << 6) | value;
        bit_count += 6;
        // The count of waiting bits goes 6, 12, 10, 8 through a group of four symbols, so the
        // first symbol yields no byte and each of the other three yields one.
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            // Bits already written out are dropped, so that after the loop only unused bits can be
            // non-zero.
            bits &= (1u << bit_count) - 1;
        }
    }
    // "TR==" would give the same byte as "TQ==" but leaves a 1 in its four unused bits, so it is
    // refused. Non-zero bits also mean at least one symbol was read, so symbols - 1 cannot wrap.
    if (bits != 0) {
        return fail("invalid base64 last symbol {} at offset {}: its unused bits are not zero",
                    describe_symbol(text[symbols - 1]), symbols - 1);
    }
    return out;
}

}  // namespace corvane::protocol
