#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::link {

// A device name received from another device or a pairing link, made fit to show and store:
// control characters and bidirectional marks, embeddings, overrides and isolates removed, white
// space (the Unicode White_Space property) trimmed at both ends, at most 32 characters (Unicode
// scalar values) kept, and white space trimmed at the end again. Bytes that are not UTF-8 become
// U+FFFD, so the result is always valid UTF-8. It may be empty.
std::string clean_device_name(std::string_view name);

// The most bytes of a device name as it is signed and sent.
inline constexpr std::size_t kMaxNameBytes = 64;

// The longest prefix of at most 64 bytes that ends on a character boundary: this device's own
// name as it is signed and sent.
std::string clip_name(std::string_view name);

}  // namespace corvane::link
