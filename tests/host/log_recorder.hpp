/*
 * Puts itself in place as the log's subscriber, keeps the events in memory for a test to read, and
 * hands back to the previous subscriber when destroyed. Nested recorders must therefore end in
 * reverse order.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.hpp"

namespace corvane::test {

// Takes every event while it lives, as "LEVEL target: message" lines.
class LogRecorder final : public log::Subscriber {
public:
    LogRecorder() : previous_(log::replace_for_test(this)) {}
    ~LogRecorder() override { log::replace_for_test(previous_); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        // Indexed by the level's numeric value, so the order must match log::Level.
        static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
        const std::lock_guard lock(mutex_);
        lines_.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(target) + ": " +
                         std::string(message));
    }

    // Returns a copy made under the lock, so the caller can walk it while other threads still log.
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    log::Subscriber* previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace corvane::test
