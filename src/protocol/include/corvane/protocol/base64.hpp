#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"

// Standard base64 (RFC 4648 alphabet, "=" padding).
namespace corvane::protocol {

std::string encode_base64(std::span<const std::uint8_t> bytes);
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// Accepts only the canonical form: a length that is a multiple of four, no character outside
// the alphabet, padding only at the end and only as much as the last group needs, and the
// unused bits of the last character zero.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace corvane::protocol
