#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// Levelled log events with a target (the module path of their source, such as "corvane",
// "corvane::session" or "vererav::host"). Which events pass and where they go is decided by
// the one process-wide subscriber; until one is installed, nothing is written.
namespace corvane::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    // One whole event; the subscriber formats and writes it as one line.
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide subscriber, which then lives as long as the process. Gives false,
// and keeps the first one, when a subscriber is already installed.
bool install(Subscriber* subscriber);

// For tests: puts a subscriber in place (or none) and gives the one it replaced. Once it has
// returned, no call into the replaced subscriber is running or will begin, so a test may let its
// subscriber go while threads it started still log; an event that comes later reaches the one put
// in place, or none.
Subscriber* replace_for_test(Subscriber* subscriber);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace corvane::log
