#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::link {

// The next scalar value of `text` from `pos`, advancing it; a malformed sequence (bad lead byte,
// missing continuation, overlong form, surrogate, above U+10FFFF) gives U+FFFD for its first byte.
char32_t next_scalar(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

// The text with every malformed sequence replaced by U+FFFD, so it is valid UTF-8.
std::string utf8_lossy(std::string_view text);

// The text without the white space (Unicode White_Space) at either end; bytes that are no UTF-8
// count as no white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace corvane::link
