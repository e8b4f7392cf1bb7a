/*
 * Picks a base delay from a table by attempt number, multiplies it by a random factor and counts
 * the attempt in the caller's variable.
 */
#include "common/retry_delay.hpp"

#include <array>
#include <cmath>

#include "common/random.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;

// The base delay by attempt; the last one holds for every attempt after it.
constexpr std::array<std::chrono::milliseconds, 10> kBaseDelays = {250ms, 500ms, 1s, 1s, 2s, 2s, 3s, 5s, 5s, 10s};

}  // namespace

std::chrono::nanoseconds retry_delay(std::uint64_t& attempt, std::uint64_t random) {
    // Past the table the last entry is used: attempt 12 reads index 9, 10 s.
    const auto base = kBaseDelays[attempt < kBaseDelays.size() ? attempt : kBaseDelays.size() - 1];
    ++attempt;
    // For the 250 ms base, a remainder of 0 gives 187.5 ms and 500 gives 250 ms.
    const double factor = 0.75 + 0.5 * static_cast<double>(random % 1000) / 1000.0;
    const double seconds = std::chrono::duration<double>(base).count() * factor;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::chrono::nanoseconds retry_delay(std::uint64_t& attempt) { return retry_delay(attempt, random_u64()); }

}  // namespace corvane::link
