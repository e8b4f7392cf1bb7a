/*
 * Reads the system clock as 100-nanosecond units since 1601 and turns such counts into Unix
 * microseconds, with 0 for times too early to represent.
 */
#include "corvane/protocol/wall_clock.hpp"

#include <chrono>
#include <ratio>

namespace corvane::protocol {

namespace {

// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochFileTime = 116'444'736'000'000'000;

using FileTimeUnits = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

std::uint64_t system_file_time() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto since_1970 = std::chrono::duration_cast<FileTimeUnits>(now).count();
    if (since_1970 >= 0) return kUnixEpochFileTime + static_cast<std::uint64_t>(since_1970);
    // The magnitude is compared first, since subtracting more than the offset would wrap the
    // unsigned result.
    const auto before_1970 = static_cast<std::uint64_t>(-since_1970);
    return before_1970 > kUnixEpochFileTime ? 0 : kUnixEpochFileTime - before_1970;
}

std::uint64_t file_time_to_unix_micros(std::uint64_t file_time) {
    if (file_time < kUnixEpochFileTime) return 0;
    // Ten units make a microsecond and the remainder is dropped: 19 units past 1970 give 1.
    return (file_time - kUnixEpochFileTime) / 10;
}

std::uint64_t unix_time_micros(FileTimeSource source) {
    return file_time_to_unix_micros(source());
}

}  // namespace corvane::protocol
