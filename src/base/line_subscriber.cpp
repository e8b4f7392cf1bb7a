/*
 * Formats each log event as one line, gives it to a writer and then shows it to an optional
 * observer. write does not consult the filter, so a caller asks enabled first.
 */
#include "corvane/base/line_subscriber.hpp"

#include <cstdio>

#include "corvane/base/log_format.hpp"

namespace corvane::log {

LineSubscriber::LineSubscriber(Filter filter, std::unique_ptr<Writer> writer, bool colour,
                               LineObserver* observer)
    : filter_(std::move(filter)),
      colour_(colour),
      observer_(observer),
      clock_([] { return std::chrono::system_clock::now(); }),
      report_([](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }),
      writer_(std::move(writer)) {}

bool LineSubscriber::enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
}

void LineSubscriber::write(Level level, std::string_view target, std::string_view message) {
    const auto line = format_line(clock_(), level, target, message, colour_);
    // Held for the writer and the observer together, so both see lines in the same order. A line
    // the writer failed to take is reported and not observed.
    const std::lock_guard lock(mutex_);
    if (auto written = writer_->write_all(line); !written) {
        report_(fmt::format("corvane: a log line was lost: {}\n", written.error()));
        return;
    }
    if (observer_ != nullptr) observer_->observe(line);
}

}  // namespace corvane::log
