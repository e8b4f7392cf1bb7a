#pragma once

#include <array>
#include <cstdint>

namespace corvane::link {

// Which path probe sequence numbers of the peer were already answered: the highest one and the
// 127 below it. A probe outside the window or seen before is not answered again, so a recorded
// probe played back later draws no answer and adds no candidate.
class ReplayWindow {
public:
    // Whether `n` is new, recording it when it is. 0 is never new; numbers more than 127 below
    // the highest are too old to tell and count as seen.
    bool accept(std::uint64_t n);

private:
    void shift_up(std::uint64_t by);

    std::uint64_t highest_ = 0;
    // Bit i (of 128; low word first) stands for highest - i.
    std::array<std::uint64_t, 2> seen_{};
};

}  // namespace corvane::link
