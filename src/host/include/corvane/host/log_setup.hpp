#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/line_subscriber.hpp"

// Logging of the command route: where lines go, which pass, and what they look like.
namespace corvane::host {

// A log file bigger than this at start is moved aside; one of exactly this size stays.
inline constexpr std::uintmax_t kLogSizeLimit = 5 * 1024 * 1024;

// The log file of a command: the first "--log-file" value (any text, an empty one included);
// else, for a command given "--background" and for "finish-update" and "service", host.log in
// the host state folder (made when missing; when it cannot be had there is no file); else none,
// which means standard error.
std::optional<std::filesystem::path> choose_log_file(Words words, std::string_view command, bool background);

// The log file's path with its extension replaced by "old.log" (host.log -> host.old.log,
// run.txt -> run.old.log, log -> log.old.log).
std::filesystem::path moved_aside_path(const std::filesystem::path& log_file);

// Moves a log file of more than kLogSizeLimit bytes to moved_aside_path, replacing an older
// one. A file whose size cannot be read, and a failed move, leave things as they are.
void move_aside_if_big(const std::filesystem::path& log_file);

// Whether console lines are coloured: unless NO_COLOR is set to a non-empty text.
bool console_colour_wanted();

// The subscriber set_up_logging installs, for a command's words: the filter of CORVANE_LOG or
// the host's defaults (bad defaults are reported on standard error), lines to the log file
// (moved aside first when big) or, when there is none or it cannot be opened, to standard
// error. Every line the writer takes is shown to the observer, when there is one.
std::unique_ptr<log::LineSubscriber> build_log_subscriber(Words words, std::string_view command, bool background,
                                                          log::LineObserver* observer);

// Sets up the process's logging once, before the command runs; never fails. A subscriber
// installed earlier stays, and this one is dropped without a word.
void set_up_logging(Words words, std::string_view command, bool background,
                    log::LineObserver* observer = nullptr);

}  // namespace corvane::host
