#include "corvane/host/recent_log.hpp"

#include <algorithm>
#include <cstdint>

namespace corvane::host {

namespace {

constexpr char kEscape = '\x1b';
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the UTF-8 sequence that starts with `lead`, and the bounds of its second byte
// (which rule out overlong forms, surrogates and code points past U+10FFFF); 0 for a byte that
// cannot start one.
struct Lead {
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
};

Lead lead_of(unsigned char byte) {
    if (byte < 0x80) return {1};
    if (byte >= 0xC2 && byte <= 0xDF) return {2};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

// How many bytes from `at` form one valid character; 0 when they do not. `*consumed` is how far
// the longest valid start of a sequence reaches (at least 1): that much becomes one U+FFFD.
std::size_t valid_character(std::string_view bytes, std::size_t at, std::size_t* consumed) {
    const auto lead = lead_of(static_cast<unsigned char>(bytes[at]));
    *consumed = 1;
    if (lead.length == 0) return 0;
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (at + k >= bytes.size()) return 0;
        const auto byte = static_cast<unsigned char>(bytes[at + k]);
        const unsigned char min = k == 1 ? lead.second_min : 0x80;
        const unsigned char max = k == 1 ? lead.second_max : 0xBF;
        if (byte < min || byte > max) return 0;
        *consumed = k + 1;
    }
    return lead.length;
}

// The bytes as UTF-8 text, each bad sequence (its longest valid start, or one byte) replaced by
// U+FFFD.
std::string decode_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t consumed = 0;
        if (const auto length = valid_character(bytes, at, &consumed)) {
            text.append(bytes.substr(at, length));
            at += length;
        } else {
            text.append(kReplacement);
            at += consumed;
        }
    }
    return text;
}

// The code point at `at` of valid UTF-8 text, and its length.
char32_t code_point(std::string_view text, std::size_t at, std::size_t* length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    *length = lead_of(lead).length;
    if (*length == 1) return lead;
    char32_t value = lead & (0x7F >> *length);
    for (std::size_t k = 1; k < *length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool only_white_space(std::string_view text) {
    for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
        if (!is_white_space(code_point(text, at, &length))) return false;
    }
    return true;
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        at += std::max<std::size_t>(1, lead_of(static_cast<unsigned char>(text[at])).length);
    }
    return text.substr(0, std::min(at, text.size()));
}

}  // namespace

void RecentLog::add(std::string_view line) {
    std::string kept(first_characters(line, kMaxCharacters));
    const std::lock_guard lock(mutex_);
    if (lines_.size() == kMaxLines) lines_.pop_front();
    lines_.push_back(std::move(kept));
}

std::vector<std::string> RecentLog::lines() const {
    const std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

RecentLog& recent_log() {
    // Never destroyed: threads may log while the process exits.
    static auto* ring = new RecentLog;
    return *ring;
}

std::vector<std::string> recent_log_lines() { return recent_log().lines(); }

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != kEscape) {
            out += text[at++];
            continue;
        }
        ++at;
        if (at == text.size()) break;
        if (text[at] != '[') {
            // ESC and the whole character after it.
            const auto length = lead_of(static_cast<unsigned char>(text[at])).length;
            at += length == 0 ? 1 : length;
            continue;
        }
        ++at;
        while (at < text.size() && !(text[at] >= '@' && text[at] <= '~')) ++at;
        if (at < text.size()) ++at;
    }
    return out;
}

void LineCapture::observe(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
        const auto line = strip_ansi(decode_lossy(std::string_view(pending_).substr(start, end - start)));
        start = end + 1;
        if (!only_white_space(line)) ring_.add(line);
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxPending) pending_.clear();
}

log::LineObserver& recent_log_capture() {
    // Never destroyed, like the subscriber that calls it.
    static auto* capture = new LineCapture(recent_log());
    return *capture;
}

}  // namespace corvane::host
