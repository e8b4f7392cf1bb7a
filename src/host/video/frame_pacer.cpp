/*
 * Times pictures with a running credit: it grows by rate_ pictures a second from base_, stops at
 * two, and each emission takes one. accept records the gaps between images and sets the rate,
 * time_to_deadline tells how long to wait without changing anything, and emitted must follow a
 * picture's departure, or the deadline stays where it was.
 */
#include "video/frame_pacer.hpp"

#include <algorithm>

namespace corvane::host {
namespace {

// The rate sits above the frame rate so that the pacer never starves an encoder running at it:
// 2% at low rates (and when images come steadily slower than the frame rate), 10% otherwise.
constexpr double kLowRateFactor = 1.02;
constexpr double kHighRateFactor = 1.1;
constexpr std::uint32_t kLowRateBelow = 31;
constexpr double kMostCredit = 2.0;

FramePacer::Duration seconds(double value) {
    return std::chrono::duration_cast<FramePacer::Duration>(std::chrono::duration<double>(value));
}

double seconds_of(FramePacer::Duration value) { return std::chrono::duration<double>(value).count(); }

}  // namespace

FramePacer::FramePacer(std::uint32_t frame_rate, TimePoint start)
    : frame_rate_(std::max<std::uint32_t>(frame_rate, 1)),
      low_rate_(frame_rate_ < kLowRateBelow),
      rate_(frame_rate_ * (low_rate_ ? kLowRateFactor : kHighRateFactor)),
      base_(start) {}

// The starting credit of 2 puts the deadline at base_ itself. Once two pictures have left at that
// moment the credit is 0 and the wait is a full period: 1 / 30.6 s, about 33 ms, at 30 frames a
// second.
FramePacer::TimePoint FramePacer::deadline() const { return base_ + seconds(std::max(1.0 - credit_, 0.0) / rate_); }

std::optional<FramePacer::Duration> FramePacer::time_to_deadline(TimePoint now, bool has_picture, bool arrived,
                                                                 bool repaint) const {
    TimePoint due;
    if (has_picture) {
        due = deadline();
        if (!arrived && !repaint && low_rate_) due = pace_deadline(due);
    } else if (repaint) {
        due = deadline();
    } else {
        return std::nullopt;
    }
    return due > now ? due - now : Duration::zero();
}

double FramePacer::mean_interval() const {
    double sum = 0;
    for (const double interval : intervals_) sum += interval;
    // One eighth, for the eight slots. Callers first check that the ring is full, since unfilled
    // slots hold 0 and would pull the mean down.
    return sum * 0.125;
}

FramePacer::TimePoint FramePacer::pace_deadline(TimePoint deadline) const {
    if (!last_ || count_ < kIntervals) return deadline;
    const double mean = mean_interval();
    // Images no faster than 1.2 times the pacer's rate: nothing to spread.
    if (1.2 * mean > 1.0 / rate_) return deadline;
    const double gap = deadline > *last_ ? seconds_of(deadline - *last_) : 0.0;
    // With images every 16 ms, a deadline less than 4 ms after the last image stays as it is.
    if (mean * 0.25 > gap) return deadline;
    const double longest = std::max(*std::max_element(intervals_.begin(), intervals_.end()), 0.0);
    const TimePoint moved = std::min({*last_ + seconds(1.0 / rate_), deadline + seconds(0.5 / rate_),
                                      *last_ + seconds(2.0 * longest)});
    // The earliest of the three limits can lie before the deadline; spreading may only delay a
    // picture.
    return std::max(deadline, moved);
}

void FramePacer::accept(TimePoint now) {
    if (last_) {
        intervals_[next_] = seconds_of(now - *last_);
        next_ = (next_ + 1) % kIntervals;
        count_ = std::min(count_ + 1, kIntervals);
    }
    last_ = now;
    double factor = kHighRateFactor;
    if (low_rate_ || (count_ == kIntervals && 1.0 / frame_rate_ > 1.2 * mean_interval())) factor = kLowRateFactor;
    set_rate(frame_rate_ * factor, now);
}

void FramePacer::set_rate(double rate, TimePoint now) {
    if (rate == rate_) return;
    // The credit earned at the old rate is kept.
    credit_ = std::min(credit_ + rate_ * seconds_of(now - base_), kMostCredit);
    base_ = std::max(base_, now);
    rate_ = rate;
}

void FramePacer::emitted(TimePoint now) {
    // The cap comes before the subtraction, so at most one picture of credit remains. Leaving
    // early makes it negative: 0.5 becomes -0.5, and the next picture waits 1.5 periods.
    credit_ = std::min(credit_ + rate_ * seconds_of(now - base_), kMostCredit) - 1.0;
    base_ = now;
}

}  // namespace corvane::host
