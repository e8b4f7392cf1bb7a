#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::link {

// How long to wait before the next attempt to reach the signalling service: 0.25 s, 0.5 s, 1 s,
// 1 s, 2 s, 2 s, 3 s, 5 s, 5 s, then 10 s for every later attempt, each spread by a random factor
// from 0.75 up to 1.2495 so that hosts and clients cut off together do not come back together.
// Advances `attempt`; a success resets it to 0.
std::chrono::nanoseconds retry_delay(std::uint64_t& attempt);

// The same with the random number given: the factor is 0.75 + 0.5 * (random mod 1000) / 1000.
std::chrono::nanoseconds retry_delay(std::uint64_t& attempt, std::uint64_t random);

}  // namespace corvane::link
