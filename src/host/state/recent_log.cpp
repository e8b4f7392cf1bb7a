/*
 * Keeps the latest log lines in memory. Raw log output goes to the capture, which joins the
 * pieces, cuts them at line ends, strips terminal codes and passes on the lines that are not
 * blank. The ring shortens each line, drops the oldest when full and guards its list with a mutex.
 */
#include "corvane/host/recent_log.hpp"

#include <algorithm>
#include <cstdint>

#include "corvane/base/utf8.hpp"

namespace corvane::host {

namespace {

constexpr char kEscape = '\x1b';
// The first `count` characters of the text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    // Counts characters but moves by bytes, so the cut never splits a valid multi-byte character.
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode_utf8(text, at).length;
    return text.substr(0, at);
}

}  // namespace

void RecentLog::add(std::string_view line) {
    // Cut and copied before locking, which keeps that work out of the locked part.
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

// Drops escape sequences and keeps the rest: ESC "[31mred" ESC "[0m" becomes "red". A sequence cut
// off by the end of the text is dropped as well.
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
            at += decode_utf8(text, at).length;
            continue;
        }
        ++at;
        while (at < text.size() && !(text[at] >= '@' && text[at] <= '~')) ++at;
        // Steps over the final byte, such as the "m" of a colour code.
        if (at < text.size()) ++at;
    }
    return out;
}

void LineCapture::observe(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
        const auto line = strip_ansi(utf8_lossy(std::string_view(pending_).substr(start, end - start)));
        start = end + 1;
        if (!trim_unicode_white_space(line).empty()) ring_.add(line);
    }
    // What follows the last line end stays for the next call to complete.
    pending_.erase(0, start);
    if (pending_.size() > kMaxPending) pending_.clear();
}

log::LineObserver& recent_log_capture() {
    // Never destroyed, like the subscriber that calls it.
    static auto* capture = new LineCapture(recent_log());
    return *capture;
}

}  // namespace corvane::host
