#include "corvane/link/device_name.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane/base/utf8.hpp"

namespace corvane::link {
namespace {

constexpr std::size_t kMaxCleanChars = 32;

// Control characters, and the bidirectional marks, embeddings, overrides and isolates with which
// a name could make the text around it read in another order.
bool is_removed(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void trim_end(std::vector<char32_t>& chars) {
    while (!chars.empty() && is_unicode_white_space(chars.back())) chars.pop_back();
}

}  // namespace

std::string clean_device_name(std::string_view name) {
    std::vector<char32_t> kept;
    for (std::size_t at = 0; at < name.size();) {
        const auto c = decode_utf8(name, at);
        if (!is_removed(c.value)) kept.push_back(c.value);
        at += c.length;
    }
    std::size_t start = 0;
    while (start < kept.size() && is_unicode_white_space(kept[start])) ++start;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(start));
    trim_end(kept);
    if (kept.size() > kMaxCleanChars) kept.resize(kMaxCleanChars);
    trim_end(kept);

    std::string out;
    for (const auto c : kept) append_utf8(out, c);
    return out;
}

std::string clip_name(std::string_view name) { return std::string(utf8_prefix(name, kMaxNameBytes)); }

}  // namespace corvane::link
