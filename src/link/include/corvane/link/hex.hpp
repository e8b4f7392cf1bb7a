#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/link/bytes.hpp"

namespace corvane::link {

// The signalling service's 4-byte id of one connection in a room, in the order of its text.
using PeerId = ByteArray<4>;

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(ByteView bytes);

// A character that is no hex digit, or a lone digit at the end of the text.
struct BadHexDigit {};

// One step of reading hex text: consumes two digits (either case) from `rest` and gives their
// byte; gives none when `rest` is empty.
std::expected<std::optional<std::uint8_t>, BadHexDigit> next_hex_byte(std::string_view& rest);

// The bytes of a hex text (either case), or none for an odd length or a character that is no hex
// digit. The empty text gives no bytes.
std::optional<Bytes> hex_decode(std::string_view text);

// Exactly 32, 64 or 128 hex digits into 16, 32 or 64 bytes; anything else gives none.
std::optional<ByteArray<16>> parse_hex16(std::string_view text);
std::optional<ByteArray<32>> parse_hex32(std::string_view text);
std::optional<ByteArray<64>> parse_hex64(std::string_view text);

// Exactly 8 hex digits.
std::optional<PeerId> parse_peer_id(std::string_view text);

}  // namespace corvane::link
