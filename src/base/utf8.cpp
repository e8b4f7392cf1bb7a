/*
 * Decodes, checks and encodes UTF-8, and converts it to UTF-16. decode_utf8 is the core: the
 * validating, lossy, widening and trimming loops start at offset 0 and advance by the length it
 * returns, for valid and invalid input alike. An invalid sequence therefore costs its own bytes
 * and decoding resumes right after it.
 */
#include "corvane/base/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace corvane {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the sequence that a lead byte starts, and the bounds of its second byte, which
// rule out overlong forms, surrogates and code points above U+10FFFF. Length 0: no lead byte.
struct Lead {
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
};

// 0xC0 and 0xC1 are refused because they could start only overlong forms, and 0xF5 upwards because
// the result would exceed U+10FFFF. Where no bounds are given, the second byte may be any
// continuation byte.
Lead lead_of(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

}  // namespace

// The offset must lie inside the text, since the lead byte is read unchecked.
Utf8Char decode_utf8(std::string_view text, std::size_t at) {
    const auto lead_byte = static_cast<unsigned char>(text[at]);
    if (lead_byte < 0x80) return {lead_byte, 1, true};
    const auto lead = lead_of(lead_byte);
    if (lead.length == 0) return {};
    // Keeps the payload bits of the lead byte: a length of 3 gives the mask 0x0F, a length of 2
    // gives 0x1F.
    char32_t value = lead_byte & (0x7F >> lead.length);
    // Each step appends six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (at + k >= text.size()) return {kReplacementCharacter, k, false};
        const auto byte = static_cast<unsigned char>(text[at + k]);
        const unsigned char min = k == 1 ? lead.second_min : 0x80;
        const unsigned char max = k == 1 ? lead.second_max : 0xBF;
        // The length k leaves out the offending byte, which may start a character of its own: E2
        // 82 41 yields an invalid sequence of two bytes, then "A".
        if (byte < min || byte > max) return {kReplacementCharacter, k, false};
        value = value << 6 | (byte & 0x3F);
    }
    return {value, lead.length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto c = decode_utf8(bytes, at);
        if (!c.valid) return false;
        at += c.length;
    }
    return true;
}

// Puts one replacement character for each invalid sequence, not for each byte, so a truncated
// three-byte character becomes a single mark.
std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto c = decode_utf8(bytes, at);
        if (c.valid) {
            text.append(bytes.substr(at, c.length));
        } else {
            append_utf8(text, kReplacementCharacter);
        }
        at += c.length;
    }
    return text;
}

// Encodes whatever value it is given without checking it, so the caller must pass a Unicode scalar
// value.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u16string to_wide(std::string_view text) {
    std::u16string wide;
    wide.reserve(std::max<std::size_t>(text.size() / 3, 4));
    for (std::size_t at = 0; at < text.size();) {
        const auto c = decode_utf8(text, at);
        if (c.value > 0xFFFF) {
            // Splits the value into a surrogate pair: U+1F600 has offset 0xF600, which gives D83D
            // and DE00.
            const char32_t offset = c.value - 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(c.value));
        }
        at += c.length;
    }
    return wide;
}

std::u16string to_wide_nul_chain(std::string_view text) {
    auto wide = to_wide(text);
    wide.push_back(u'\0');
    return wide;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Scans forward once, noting where the first kept character starts and the last one ends. Invalid
// bytes count as text and are kept. If the text is all white space, start stays at the size and
// end at 0, which yields an empty view.
std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = decode_utf8(text, at);
        const auto next = at + c.length;
        if (!c.valid || !is_unicode_white_space(c.value)) {
            start = std::min(start, at);
            end = next;
        }
        at = next;
    }
    return start < end ? text.substr(start, end - start) : std::string_view{};
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte cut off. If it continues a character, the cut moves back to that
    // character's lead byte: three bytes holding "a" and a two-byte letter, limited to 2, leave
    // just "a".
    auto end = max_bytes;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

}  // namespace corvane
