#include "corvane/base/local_time_text.hpp"

#include <ctime>

#include <fmt/chrono.h>

namespace corvane {

namespace {

std::tm local_parts(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    // The zone as TZ says now: localtime_r alone may keep the one it read first.
    ::tzset();
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) ::gmtime_r(&seconds, &local);
    return local;
}

}  // namespace

std::string local_time_text(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
    const auto when = local_parts(at);
    const auto today = local_parts(now);
    if (when.tm_year == today.tm_year && when.tm_yday == today.tm_yday) return fmt::format("{:%H:%M:%S}", when);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", when);
}

}  // namespace corvane
