#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/protocol/input_bodies.hpp"

namespace corvane::protocol {

struct ClockSample {
    std::int64_t round_trip = 0;  // microseconds
    std::int64_t offset = 0;      // host clock minus client clock, microseconds
    friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

// The client's newest clock samples of one session, oldest first.
class ClockSamples {
public:
    static constexpr std::size_t kDefaultLimit = 16;

    explicit ClockSamples(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    std::span<const ClockSample> samples() const { return samples_; }
    std::size_t limit() const { return limit_; }

    // Appends a sample, dropping the oldest beyond the limit.
    void push(ClockSample sample);

private:
    std::size_t limit_;
    std::vector<ClockSample> samples_;
};

// Turns a pong and the client's time of its arrival (microseconds since 1970) into a sample.
// A pong that arrives before it was sent, or whose values overflow, is ignored.
void add_clock_sample(ClockSamples& samples, const ClockPong& pong, std::uint64_t receive_time);

}  // namespace corvane::protocol
