#include "video/capture_loop.hpp"

#include <algorithm>

#include "corvane/base/log.hpp"
#include "video/desktop_conversion.hpp"
#include "video/frame_pacer.hpp"
#include "video/image_change.hpp"
#include "video/video_log.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using TimePoint = CaptureClock::TimePoint;
using Duration = FramePacer::Duration;

// The wait for a new image when nothing is due.
constexpr auto kIdleWait = 16ms;
// How long an unchanged image waits for a changed one to take its place.
constexpr auto kDeferral = 50ms;
// Unchanged images are deferred only while 8 changed and 8 unchanged ones came within this.
constexpr auto kBusyWindow = 500ms;
// Consecutive failures after which frames on the graphics card count as not working here.
constexpr std::uint32_t kFailuresBeforeMemory = 45;
// How often a picture that may leave looks whether the encoder took the one before.
constexpr auto kEncoderLook = 1ms;
// A picture is made this much before the encoder is expected to want it, beyond the time making
// one takes: the looks above are this far apart.
constexpr auto kEncoderMargin = kEncoderLook;

void count_failure(Duplication& duplication) {
    duplication.consecutive_failures += 1;
    if (duplication.consecutive_failures >= kFailuresBeforeMemory && duplication.encoder_device &&
        duplication.attached)
        duplication.attached->gpu_frames_failed.store(true);
}

void note_pointer(Duplication& duplication, const platform::DuplicatedFrame& frame, TimePoint now) {
    if (!frame.pointer_updated || !duplication.attached) return;
    auto& shared = *duplication.attached;
    PointerReport previous;
    {
        const std::lock_guard lock(shared.pointer_mutex);
        previous = shared.pointer;
        shared.pointer = {now, frame.pointer_visible};
    }
    if (!previous.updated_at || previous.visible != frame.pointer_visible)
        log::debug(kCaptureLog, "capture: the duplication {} the pointer apart",
                   frame.pointer_visible ? "draws" : "does not draw");
}

// The state of one run that lives from round to round.
struct Run {
    bool pending = false;  // a picture waits to leave
    bool awaiting = false;  // a picture became the waiting one and has not left yet
    bool forced = false;  // the waiting picture came from an expired deferral
    TimePoint waiting_present{};  // when the waiting picture was presented
    bool unread = false;  // the waiting picture's change is not read from the screen yet
    bool deferring = false;  // an unchanged image waits for its deferral to run out
    TimePoint deferral_deadline{};
    TimePoint deferred_present{};
    Duration making{};  // recent time from the decision to make a picture to the picture, smoothed
};

double ms_of(Duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

void capture_loop(Duplication& duplication, CaptureShared& shared, FrameSink& sink, CaptureClock& clock) {
    FramePacer pacer(duplication.frame_rate, clock.now());
    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(duplication.frame_rate, 1));
    Run run;
    for (;;) {
        if (shared.stop.is_set()) return;
        TimePoint now = clock.now();
        const bool was_pending = run.pending;
        bool arrived = false;
        const auto wait = pacer.time_to_deadline(now, run.pending, false, shared.repaint.load());
        const auto lead = run.making + kEncoderMargin;
        // A picture that may leave while the encoder has not taken the one before waits for it
        // without looking at the desktop: an unread change stays unread until the picture leaves.
        if (wait && *wait == Duration::zero() && !shared.encoder_ready(now, lead, period)) {
            clock.sleep_until(now + kEncoderLook, shared.stop);
            continue;
        }
        std::optional<TimePoint> expected_wake;
        if (run.awaiting && wait && *wait >= 1ms) expected_wake = now + std::chrono::floor<std::chrono::milliseconds>(*wait);
        Duration timeout = kIdleWait;
        if (wait) {
            timeout = *wait;
        } else if (!run.pending && run.deferring) {
            timeout = std::min(timeout, std::max(run.deferral_deadline - now, Duration::zero()));
        }

        auto acquired = duplication.duplication->wait_for_change(std::chrono::floor<std::chrono::milliseconds>(timeout));
        now = clock.now();
        if (!acquired) {
            const auto& failure = acquired.error();
            if (failure.status == platform::AcquireStatus::AccessLost) return;
            if (failure.status == platform::AcquireStatus::Failed) {
                log::warn(kCaptureLog, "capture: {}", failure.reason);
                return;
            }
            if (expected_wake) {
                const double late = std::max(ms_of(now - *expected_wake), 0.0);
                const std::lock_guard lock(shared.stats_mutex);
                shared.stats.waits += 1;
                shared.stats.late_sum_ms += late;
                shared.stats.late_max_ms = std::max(shared.stats.late_max_ms, late);
            }
        } else {
            note_pointer(duplication, *acquired, now);
            if (acquired->present_time && !acquired->image) {
                // A change read only when its picture leaves: every change until then comes with it.
                {
                    const std::lock_guard lock(shared.stats_mutex);
                    shared.stats.changes += 1;
                }
                pacer.accept(now);
                // The picture's age counts from the oldest change it shows.
                if (!run.pending) run.waiting_present = *acquired->present_time;
                run.pending = arrived = run.awaiting = run.unread = true;
                run.forced = false;
                run.deferring = false;
            } else if (acquired->present_time && acquired->image) {
                const auto& image = *acquired->image;
                const bool changed = !pacer.low_rate() || image_changed(duplication, image);
                bool deferred = false;
                if (changed) {
                    duplication.change_ring.write(now);
                } else {
                    duplication.repeat_ring.write(now);
                    // Deferred only while the desktop is busy with both changed and unchanged images.
                    deferred = duplication.change_ring.oldest_within(now, kBusyWindow) &&
                               duplication.repeat_ring.oldest_within(now, kBusyWindow);
                }
                if (auto copied = copy_desktop_image(duplication, image); !copied) {
                    log::warn(kCaptureLog, "capture: could not copy the desktop: {}", copied.error());
                    count_failure(duplication);
                } else if (deferred) {
                    {
                        const std::lock_guard lock(shared.stats_mutex);
                        shared.stats.repeats += 1;
                    }
                    if (!run.pending && !run.deferring) {
                        run.deferring = true;
                        run.deferral_deadline = now + kDeferral;
                        run.deferred_present = *acquired->present_time;
                    }
                } else {
                    {
                        const std::lock_guard lock(shared.stats_mutex);
                        shared.stats.changes += 1;
                    }
                    pacer.accept(now);
                    run.pending = arrived = run.awaiting = true;
                    run.forced = false;
                    run.waiting_present = *acquired->present_time;
                    run.deferring = false;
                }
            }
            acquired->image.reset();
            duplication.duplication->release_frame();
        }

        // Emission, once an image has been copied since the set-up (or one waits unread).
        if (!duplication.copy && !duplication.in_place && !run.unread) continue;
        bool fresh = run.pending;
        if (!run.pending && run.deferring && now >= run.deferral_deadline) {
            fresh = run.forced = run.awaiting = true;
            run.waiting_present = run.deferred_present;
            run.deferring = false;
        }
        const auto due = pacer.time_to_deadline(now, fresh, arrived, shared.repaint.load());
        if (!due || *due != Duration::zero() || !shared.encoder_ready(now, lead, period)) {
            run.pending = fresh;
            continue;
        }
        const TimePoint decided = now;
        if (run.unread) {
            // The screen as it is now, once: the changes that came while the picture waited are in it.
            auto read = duplication.duplication->acquire_next_frame(0ms);
            if (!read) {
                const auto& failure = read.error();
                if (failure.status == platform::AcquireStatus::AccessLost) return;
                if (failure.status == platform::AcquireStatus::Failed) {
                    log::warn(kCaptureLog, "capture: {}", failure.reason);
                    return;
                }
            } else if (read->image) {
                if (auto used = use_desktop_image(duplication, std::move(read->image)); !used) {
                    log::warn(kCaptureLog, "capture: could not take the desktop: {}", used.error());
                    count_failure(duplication);
                }
            }
            run.unread = false;
            if (!duplication.in_place && !duplication.copy) {
                run.pending = run.awaiting = false;
                continue;
            }
        }
        FrameReason reason = FrameReason::AtTurn;
        if (!fresh) {
            reason = FrameReason::Again;
        } else if (arrived) {
            reason = was_pending ? FrameReason::Newer : FrameReason::AtOnce;
        } else if (run.forced) {
            reason = FrameReason::Stale;
        } else if (pacer.low_rate() && pacer.pace_deadline(pacer.deadline()) > pacer.deadline()) {
            reason = FrameReason::Kept;
        }
        shared.repaint.store(false);
        CaptureRegion region;
        {
            const std::lock_guard lock(shared.region_mutex);
            region = shared.region;
        }

        const TimePoint start = clock.now();
        auto conversion = convert_frame(duplication, region, clock, start);
        if (auto* error = std::get_if<Error>(&conversion)) {
            log::warn(kCaptureLog, "capture: conversion failed: {}", *error);
            count_failure(duplication);
        } else if (std::holds_alternative<LeftOut>(conversion)) {
            count_failure(duplication);
        } else {
            auto& picture = std::get<ConvertedPicture>(conversion);
            CapturedFrame frame;
            frame.payload = std::move(picture.payload);
            frame.made_at = clock.now();
            const Duration age = fresh ? std::max(frame.made_at - run.waiting_present, Duration::zero()) : Duration::zero();
            const auto age_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(age).count());
            {
                const std::lock_guard lock(shared.stats_mutex);
                shared.stats[reason].frames += 1;
                shared.stats[reason].latency_ms += static_cast<double>(age_us) / 1000.0;
            }
            const std::uint64_t wall = clock.unix_time_us();
            frame.capture_time_us = wall > age_us ? wall - age_us : 0;
            const double processing = milliseconds_between(start, frame.made_at);
            frame.queued_ms = fresh ? std::max(static_cast<double>(age_us) / 1000.0 - processing, 0.0) : 0.0;
            frame.convert_ms = picture.convert_ms;
            frame.finish_ms = std::max(processing - picture.convert_ms, 0.0);
            const Duration making = std::max(frame.made_at - decided, Duration::zero());
            run.making = run.making == Duration::zero() ? making : (3 * run.making + making) / 4;
            sink(std::move(frame));
            duplication.consecutive_failures = 0;
            pacer.emitted(now);
            run.deferring = false;
        }
        run.pending = false;
        run.awaiting = false;
    }
}

}  // namespace corvane::host
