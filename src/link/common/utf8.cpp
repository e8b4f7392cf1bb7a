/*
 * Decodes and encodes UTF-8 one scalar value at a time, and builds lossy conversion and
 * white-space trimming on that. next_scalar moves `pos` by at least one byte on each call, which
 * is what lets the loops over a text end on malformed input too.
 */
#include "common/utf8.hpp"

#include <algorithm>

namespace corvane::link {
namespace {

constexpr char32_t kReplacement = 0xfffd;

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

// `pos` must be below text.size(). It passes the lead byte at once but the continuation bytes only
// when the whole sequence is valid, so the bytes E2 82 41 give U+FFFD, U+FFFD and "A".
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos++]);
    if (lead < 0x80) return lead;
    std::size_t count;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xe0) == 0xc0) {
        count = 1, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        count = 2, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        count = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    if (pos + count > text.size()) return kReplacement;
    for (std::size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(byte)) return kReplacement;
        value = value << 6 | (byte & 0x3f);
    }
    // `minimum` is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return kReplacement;
    pos += count;
    return value;
}

// Chooses the shortest form by range, so U+20AC becomes E2 82 AC. The value is not checked;
// callers must pass a scalar value.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_scalar(text, pos));
    return out;
}

// One forward pass notes where the first character that is not white space starts and where the
// last one ends. If there is none, `start` stays at the size and `end` at 0, which gives an empty
// view.
std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (is_unicode_white_space(next_scalar(text, pos))) continue;
        start = std::min(start, at);
        end = pos;
    }
    return start < end ? text.substr(start, end - start) : std::string_view{};
}

}  // namespace corvane::link
