#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log_writer.hpp"

namespace corvane::host {

// The last lines the process logged, without colour codes, for the control pipe's state reply.
class RecentLog {
public:
    static constexpr std::size_t kMaxLines = 14;
    static constexpr std::size_t kMaxCharacters = 300;  // Unicode scalar values, not bytes

    // Keeps the first 300 characters of the line (valid UTF-8), dropping the oldest line when
    // 14 are kept already.
    void add(std::string_view line);

    // Copies of the lines, oldest first.
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;  // held only to append one line or to copy them all
    std::deque<std::string> lines_;
};

// The process's ring, which both log writers feed.
RecentLog& recent_log();

// Copies of the process ring's lines, oldest first.
std::vector<std::string> recent_log_lines();

// The text without terminal escape sequences: ESC "[" up to and including the first character
// from "@" to "~" (or to the end when none follows), ESC and the one character after it
// otherwise, and a final ESC.
std::string strip_ansi(std::string_view text);

// Turns the bytes a log writer has written into lines for the ring. Bytes after the last LF wait
// for the next call; an unfinished line that grows past 4096 bytes is dropped. Each line is
// decoded as UTF-8 (a bad sequence becomes U+FFFD) and stripped of escape sequences; a line that
// is then empty or only white space is not kept. One writer, one capture: the logging layer
// calls it under the writer's lock, after the writer took the bytes.
class LineCapture final : public log::LineObserver {
public:
    static constexpr std::size_t kMaxPending = 4096;

    explicit LineCapture(RecentLog& ring = recent_log()) : ring_(ring) {}

    void observe(std::string_view bytes) override;

private:
    RecentLog& ring_;
    std::string pending_;
};

// The capture that feeds the process's ring from the process's log writer (standard error or
// the log file): what the command route hands the logging set-up.
log::LineObserver& recent_log_capture();

}  // namespace corvane::host
