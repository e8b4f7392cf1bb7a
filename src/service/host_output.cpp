#include "host_output.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"

namespace corvane::service {

namespace {

constexpr std::string_view kErrorStart = "Error: ";
constexpr std::string_view kCausedBy = "Caused by:";
constexpr std::string_view kCauseIndent = "    ";

std::string_view trim_left(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// A numbered cause ("    0: text", the number right-aligned in five columns): its text.
std::optional<std::string_view> numbered_cause(std::string_view line) {
    if (line.size() < 7) return std::nullopt;
    const auto field = line.substr(0, 5);
    const auto digits = trim_left(field);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    if (line.substr(5, 2) != ": ") return std::nullopt;
    return line.substr(7);
}

// The cut text ends on a whole character.
std::string cut_to(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = 0;
    while (end < text.size()) {
        const auto next = end + decode_utf8(text, end).length;
        if (next > limit) break;
        end = next;
    }
    return std::string(text.substr(0, end)) + "\u2026";
}

// A cut through a character leaves its first bytes: they go with the rest of the line.
void drop_split_character(std::string& text) {
    std::size_t continuation = 0;
    while (continuation < 3 && continuation < text.size() &&
           (static_cast<unsigned char>(text[text.size() - 1 - continuation]) & 0xC0) == 0x80) {
        ++continuation;
    }
    if (continuation == text.size()) return;
    const auto lead = static_cast<unsigned char>(text[text.size() - 1 - continuation]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > continuation + 1) text.resize(text.size() - 1 - continuation);
}

}  // namespace

HostSaid HostOutput::take(std::string_view bytes, TimePoint now) {
    HostSaid said;
    close_window(said, now);
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        if (!cut_) {
            const auto room = kLineLimit - partial_.size();
            partial_.append(piece.substr(0, room));
            // Passed on at once: a line that never ends still reaches the log.
            if (piece.size() > room) end_line(said, now, true);
        }
        if (end == std::string_view::npos) break;
        if (cut_) {
            cut_ = false;
        } else {
            end_line(said, now, false);
        }
        bytes.remove_prefix(end + 1);
    }
    return said;
}

HostSaid HostOutput::finish(TimePoint now) {
    HostSaid said;
    close_window(said, now);
    if (!cut_ && !partial_.empty()) end_line(said, now, false);
    cut_ = false;
    said.left_out += std::exchange(left_out_, 0);
    window_start_.reset();
    return said;
}

std::optional<std::string> HostOutput::last_error() const {
    if (!has_report_) return std::nullopt;
    return cut_to(escape_control_characters(report_), kErrorLimit);
}

void HostOutput::end_line(HostSaid& said, TimePoint now, bool cut) {
    std::string line = std::exchange(partial_, {});
    cut_ = cut;
    if (cut) {
        drop_split_character(line);
    } else if (line.ends_with('\r')) {
        line.pop_back();
    }
    line = utf8_lossy(line);
    read_line(line);
    if (line.empty()) return;
    auto shown = escape_log_text(line);
    if (cut) shown += kCutMark;
    pass_on(std::move(shown), said, now);
}

void HostOutput::pass_on(std::string line, HostSaid& said, TimePoint now) {
    if (!window_start_) {
        window_start_ = now;
        window_lines_ = 0;
        window_bytes_ = 0;
    }
    if (left_out_ == 0 && window_lines_ < kLinesPerSecond && window_bytes_ + line.size() <= kBytesPerSecond) {
        ++window_lines_;
        window_bytes_ += line.size();
        said.lines.push_back(std::move(line));
    } else {
        ++left_out_;
    }
}

// The count of a second that is over goes out before anything of the next.
void HostOutput::close_window(HostSaid& said, TimePoint now) {
    if (!window_start_ || now - *window_start_ < kRateWindow) return;
    said.left_out += std::exchange(left_out_, 0);
    window_start_.reset();
}

void HostOutput::read_line(std::string_view line) {
    if (line.starts_with(kErrorStart)) {
        part_ = Part::Message;
        report_.clear();
        has_cause_ = false;
        has_report_ = true;
        add_to_report("", line.substr(kErrorStart.size()));
    } else if (part_ == Part::Message && line.empty()) {
        return;
    } else if (part_ == Part::Message && line == kCausedBy) {
        part_ = Part::Causes;
    } else if (part_ == Part::Causes && numbered_cause(line)) {
        add_to_report(": ", *numbered_cause(line));
        has_cause_ = true;
    } else if (part_ == Part::Causes && line.starts_with(kCauseIndent)) {
        // The next line of a cause that has several.
        add_to_report(has_cause_ ? " " : ": ", trim_left(line));
        has_cause_ = true;
    } else {
        // Whatever else the host writes ends a report; the report stays the last one.
        part_ = Part::None;
    }
}

// A report is kept only as far as it is shown: a host that writes causes without end does not
// make it grow.
void HostOutput::add_to_report(std::string_view separator, std::string_view text) {
    if (report_.size() > kErrorLimit) return;
    report_ += separator;
    report_ += text;
}

}  // namespace corvane::service
