#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 for every text the system reads from outside: environment variables, argument words,
// device names, pairing links, log lines, JSON strings. Well-formed means what Unicode says: no
// overlong form, no surrogate, nothing above U+10FFFF. Where bad bytes are replaced, each bad
// sequence (its longest start that could still have become a character, or one byte) becomes
// one U+FFFD, as Unicode recommends.
namespace corvane {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character read from a text.
struct Utf8Char {
    char32_t value = kReplacementCharacter;  // U+FFFD for a bad sequence
    std::size_t length = 1;                  // bytes taken, at least 1
    bool valid = false;
};

// The character that starts at `at`, which must lie inside the text.
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// Whether the bytes are well-formed UTF-8. Outside text (environment variables, argument words)
// must pass this before the program treats it as text.
bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each bad sequence replaced by U+FFFD: always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// Appends the scalar value `c` (not a surrogate, at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The text's UTF-16 code units, characters above U+FFFF as surrogate pairs, no terminator
// added; each bad sequence becomes one U+FFFD. A caller that hands the result to the system as a
// terminated string puts a NUL character at the end of its text.
std::u16string to_wide(std::string_view text);

// As to_wide, followed by exactly one NUL code unit: command lines and program paths for
// process creation.
std::u16string to_wide_nul_chain(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end; bytes that are no UTF-8 count as no white
// space.
std::string_view trim_unicode_white_space(std::string_view text);

// The text cut to at most `max_bytes` bytes before a character's first byte, so that no
// character is split (bytes that are no UTF-8 are cut between any two of them).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace corvane
