#include "corvane/link/device_name.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::link {
namespace {

constexpr char32_t kReplacement = 0xfffd;
constexpr std::size_t kMaxCleanChars = 32;
constexpr std::size_t kMaxNameBytes = 64;

// The code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Control characters, and the bidirectional marks, embeddings, overrides and isolates with which
// a name could make the text around it read in another order.
bool is_removed(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The next scalar value of `text` from `pos`, advancing it; a malformed sequence (bad lead byte,
// missing continuation, overlong form, surrogate, above U+10FFFF) gives U+FFFD for its first byte.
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
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return kReplacement;
    pos += count;
    return value;
}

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

void trim_end(std::vector<char32_t>& chars) {
    while (!chars.empty() && is_white_space(chars.back())) chars.pop_back();
}

}  // namespace

std::string clean_device_name(std::string_view name) {
    std::vector<char32_t> kept;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto c = next_scalar(name, pos);
        if (!is_removed(c)) kept.push_back(c);
    }
    std::size_t start = 0;
    while (start < kept.size() && is_white_space(kept[start])) ++start;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(start));
    trim_end(kept);
    if (kept.size() > kMaxCleanChars) kept.resize(kMaxCleanChars);
    trim_end(kept);

    std::string out;
    for (const auto c : kept) append_utf8(out, c);
    return out;
}

std::string clip_name(std::string_view name) {
    if (name.size() <= kMaxNameBytes) return std::string(name);
    std::size_t end = kMaxNameBytes;
    // A character starts at a byte that is no continuation byte; the cut goes before it.
    while (end > 0 && is_continuation(static_cast<unsigned char>(name[end]))) --end;
    return std::string(name.substr(0, end));
}

}  // namespace corvane::link
