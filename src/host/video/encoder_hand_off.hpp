#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

// When a frame source of a steady rate (the test pattern, the encode-test command) hands its next
// picture to the encoder. An encoder whose mean time a picture keeps up still takes longer than
// one period now and then (a keyframe, a busy machine); a picture that came at its own time would
// then displace the one still waiting, and a frame would be lost although the encoder catches up
// a moment later. So a picture that is due while the encoder has not taken the one before waits
// for it, up to `kMostLate` periods past its own time: beyond that the encoder really is behind,
// and the picture goes anyway, the newest in place of the waiting one.
namespace corvane::host {

inline constexpr std::uint32_t kMostLate = 3;

struct HandOff {
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    bool now = false;  // the picture goes now
    TimePoint look_again{};  // else: when to ask again
};

// How often a due picture looks whether the encoder took the one before.
inline constexpr auto kHandOffLook = std::chrono::milliseconds(1);

// `due` is the picture's own time, `period` the source's time between pictures, `waiting` the
// encoder's count of pictures sent and not taken.
inline HandOff hand_off(HandOff::TimePoint now, HandOff::TimePoint due, HandOff::Duration period,
                        std::uint64_t waiting) {
    if (now < due) return HandOff{.now = false, .look_again = due};
    const auto latest = due + period * kMostLate;
    if (waiting == 0 || now >= latest) return HandOff{.now = true};
    return HandOff{.now = false, .look_again = std::min<HandOff::TimePoint>(now + kHandOffLook, latest)};
}

}  // namespace corvane::host
