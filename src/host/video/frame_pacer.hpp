#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

// When the capture lets a picture out: a little above the stream's frame rate, with a credit of
// up to two pictures so that the first images after a quiet spell leave at once, and at low frame
// rates (below 31) spread evenly when the desktop delivers images faster than the stream takes
// them. The pacer reads no clock: every call is given the time.
namespace corvane::host {

class FramePacer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // `frame_rate` 0 counts as 1; `start` is the moment the credit counts from.
    FramePacer(std::uint32_t frame_rate, TimePoint start);

    // When a picture may leave: the credit's base plus the time until one picture is owed.
    TimePoint deadline() const;
    // The time until the next picture may leave (0 when it may now), none when nothing is due:
    // a waiting picture (`has_picture`) or a repaint counts, and a picture that did not arrive
    // in this round is held by the low-rate spreading.
    std::optional<Duration> time_to_deadline(TimePoint now, bool has_picture, bool arrived, bool repaint) const;
    // A waiting picture's deadline, moved later at low rates while images come faster than the
    // stream takes them: until one pacing period after the last accepted image, half a period
    // after the deadline, or twice the longest recent gap after the last image, whichever is first.
    TimePoint pace_deadline(TimePoint deadline) const;

    // A new image was accepted at `now`: measures the gap and sets the rate.
    void accept(TimePoint now);
    // A picture left at `now`: it takes one picture of credit.
    void emitted(TimePoint now);

    double rate() const { return rate_; }
    bool low_rate() const { return low_rate_; }
    std::uint32_t frame_rate() const { return frame_rate_; }

private:
    static constexpr std::size_t kIntervals = 8;

    double mean_interval() const;
    void set_rate(double rate, TimePoint now);

    std::array<double, kIntervals> intervals_{};  // seconds between accepted images, a ring
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::optional<TimePoint> last_;
    std::uint32_t frame_rate_;
    bool low_rate_;
    double rate_;  // pictures per second let out
    double credit_ = 2.0;  // pictures owed
    TimePoint base_;  // when the credit was last brought up to date
};

}  // namespace corvane::host
