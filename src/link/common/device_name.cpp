#include "common/device_name.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/utf8.hpp"

namespace corvane::link {
namespace {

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
