#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "corvane/base/log.hpp"

namespace corvane::link::testing {

// Collects every log event while it lives, in place of the process's subscriber.
class LogCapture final : public log::Subscriber {
public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
        friend bool operator==(const Line&, const Line&) = default;
    };

    LogCapture() { previous_ = log::replace_for_test(this); }
    ~LogCapture() override { log::replace_for_test(previous_); }

    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    log::Subscriber* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace corvane::link::testing
