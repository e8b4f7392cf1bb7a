#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.hpp"

namespace corvane::test {

// Takes every log event, at every level, in place of the process's subscriber while it lives;
// the events can be read as they came or as short lines.
class LogCapture final : public log::Subscriber {
public:
    struct Event {
        log::Level level;
        std::string target;
        std::string message;
        friend bool operator==(const Event&, const Event&) = default;
    };

    // Put in place only once its members are made: a thread of an earlier test may write into it
    // the moment it is.
    LogCapture() : previous_(nullptr) { previous_ = log::replace_for_test(this); }
    ~LogCapture() override { log::replace_for_test(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        const std::lock_guard lock(mutex_);
        events_.push_back({level, std::string(target), std::string(message)});
    }

    std::vector<Event> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    // The events as "LEVEL message", e.g. "INFO connected to the service".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& event : events()) out.push_back(level_name(event.level) + " " + event.message);
        return out;
    }

    // The events as "LEVEL target: message", e.g. "WARN corvane::capture: capture: lost".
    std::vector<std::string> targeted_lines() const {
        std::vector<std::string> out;
        for (const auto& event : events()) {
            out.push_back(level_name(event.level) + " " + event.target + ": " + event.message);
        }
        return out;
    }

    // Whether `line` is among lines().
    bool has(std::string_view line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    static std::string level_name(log::Level level) {
        static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
        return kNames[static_cast<int>(level)];
    }

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    log::Subscriber* previous_;
};

}  // namespace corvane::test
