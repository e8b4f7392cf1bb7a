#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "corvane/base/log.hpp"
#include "corvane/base/log_filter.hpp"
#include "corvane/base/log_writer.hpp"

namespace corvane::log {

// The subscriber of a process: passes the events its filter lets through, formats each as one
// line (format_line) and hands it whole to its writer, then to the observer, if any.
// A line the writer cannot take is lost; the failure is reported (by default on standard
// error) and the next event goes on as usual.
class LineSubscriber final : public Subscriber {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using FailureReport = std::function<void(std::string_view text)>;

    LineSubscriber(Filter filter, std::unique_ptr<Writer> writer, bool colour,
                   LineObserver* observer = nullptr);

    // For tests: a fixed clock and a failure report that does not go to standard error.
    void set_clock_for_test(Clock clock) { clock_ = std::move(clock); }
    void set_failure_report_for_test(FailureReport report) { report_ = std::move(report); }

    bool enabled(Level level, std::string_view target) const override;
    void write(Level level, std::string_view target, std::string_view message) override;

private:
    const Filter filter_;
    const bool colour_;
    LineObserver* const observer_;
    Clock clock_;
    FailureReport report_;
    std::mutex mutex_;  // one line at a time through the writer and the observer
    std::unique_ptr<Writer> writer_;
};

}  // namespace corvane::log
