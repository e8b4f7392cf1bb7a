#pragma once

#include <string>
#include <string_view>

// The bits of Unicode that the pairing field and the host search need: white space (the
// White_Space property) and lower-casing. Bytes that are no UTF-8 are never white space.
namespace corvane::client {

bool is_white_space(char32_t c);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The text with every white-space character left out.
std::string without_white_space(std::string_view text);

// The full Unicode lower-case mapping of the text (context-dependent forms such as a final
// sigma included). Malformed UTF-8 is lower-cased as U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace corvane::client
