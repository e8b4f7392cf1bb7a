/*
 * Decides where the process's log lines go and installs the subscriber that writes them.
 * set_up_logging has build_log_subscriber ask choose_log_file for a path, move a big file aside
 * and open the path for appending. With no path, or a file that does not open, the lines go to
 * standard error instead, so logging trouble never stops the start.
 */
#include "corvane/host/log_setup.hpp"

#include "corvane/base/log_filter.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/log_output.hpp"
#include "program/log_writers.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

std::optional<std::filesystem::path> choose_log_file(Words words, std::string_view command, bool background) {
    // A given --log-file wins for every command, in the foreground too.
    if (auto given = option_value(words, "--log-file")) return std::filesystem::path(*given);
    if (!background && command != "finish-update" && command != "settle-update" && command != "service") {
        return std::nullopt;
    }
    const auto state = host_state_dir(words);
    // Without a state folder the caller falls back to the console.
    if (!state) return std::nullopt;
    return join_path(state->path, "host.log");
}

std::filesystem::path moved_aside_path(const std::filesystem::path& log_file) {
    auto path = log_file;
    // `host.log` becomes `host.old.log`.
    return path.replace_extension("old.log");
}

void move_aside_if_big(const std::filesystem::path& log_file) {
    std::error_code code;
    const auto size = std::filesystem::file_size(log_file, code);
    // A missing file also sets the code, and then there is nothing to move; a file of exactly the
    // limit stays.
    if (code || size <= kLogSizeLimit) return;
    // The rename replaces the file moved aside before, so at most one old log is kept. If it
    // fails, the log simply goes on growing.
    std::filesystem::rename(log_file, moved_aside_path(log_file), code);
}

bool console_colour_wanted() {
    const auto no_color = platform::environment_text("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    return !no_color || no_color->empty();
}

std::unique_ptr<log::LineSubscriber> build_log_subscriber(Words words, std::string_view command, bool background,
                                                          log::LineObserver* observer) {
    // Complaints about the filter text go straight to standard error, as this subscriber does not
    // exist yet.
    auto filter = log::choose_filter(platform::environment_text(log::kFilterVariable), log::kHostDirectives,
                                     [](std::string_view line) { (void)platform::write_standard_error(line); });
    if (const auto path = choose_log_file(words, command, background)) {
        // This has to come before the open: an open file would follow the rename, and new lines
        // would land in the old log.
        move_aside_if_big(*path);
        if (auto file = platform::AppendFile::open(*path)) {
            return std::make_unique<log::LineSubscriber>(
                std::move(filter), std::make_unique<FileLogWriter>(std::move(*file)), false, observer);
        }
    }
    return std::make_unique<log::LineSubscriber>(std::move(filter), std::make_unique<ConsoleLogWriter>(),
                                                 console_colour_wanted(), observer);
}

void set_up_logging(Words words, std::string_view command, bool background, log::LineObserver* observer) {
    auto subscriber = build_log_subscriber(words, command, background, observer);
    // An installed subscriber serves every thread until the process ends, so it is never freed.
    if (log::install(subscriber.get())) (void)subscriber.release();
}

}  // namespace corvane::host
