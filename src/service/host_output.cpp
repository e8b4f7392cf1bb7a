#include "host_output.hpp"

#include <algorithm>
#include <cctype>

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

}  // namespace

std::vector<std::string> HostOutput::take(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        if (!cut_) {
            const auto room = kLineLimit - partial_.size();
            partial_.append(piece.substr(0, room));
            cut_ = piece.size() > room;
        }
        if (end == std::string_view::npos) break;
        std::string line = std::exchange(partial_, {});
        cut_ = false;
        if (line.ends_with('\r')) line.pop_back();
        line = utf8_lossy(line);
        read_line(line);
        lines.push_back(std::move(line));
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> HostOutput::finish() {
    if (partial_.empty()) return std::nullopt;
    auto line = utf8_lossy(std::exchange(partial_, {}));
    cut_ = false;
    read_line(line);
    return line;
}

void HostOutput::read_line(std::string_view line) {
    if (line.starts_with(kErrorStart)) {
        part_ = Part::Message;
        message_ = std::string(line.substr(kErrorStart.size()));
        causes_.clear();
    } else if (part_ == Part::Message && line.empty()) {
        return;
    } else if (part_ == Part::Message && line == kCausedBy) {
        part_ = Part::Causes;
        return;
    } else if (part_ == Part::Causes && numbered_cause(line)) {
        causes_.emplace_back(*numbered_cause(line));
    } else if (part_ == Part::Causes && line.starts_with(kCauseIndent)) {
        if (causes_.empty()) {
            causes_.emplace_back(trim_left(line));
        } else {
            // The next line of a cause that has several.
            causes_.back() += ' ';
            causes_.back() += trim_left(line);
        }
    } else {
        // Whatever else the host writes ends a report; the report stays the last one.
        part_ = Part::None;
        return;
    }
    std::string chain = message_;
    for (const auto& cause : causes_) {
        chain += ": ";
        chain += cause;
    }
    set_error(std::move(chain));
}

void HostOutput::set_error(std::string text) { last_error_ = cut_to(escape_control_characters(text), kErrorLimit); }

}  // namespace corvane::service
