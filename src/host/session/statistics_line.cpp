/*
 * Turns counters into pieces of the statistics line. Each function only reads its arguments and
 * returns a piece that starts with its own separator, or an empty string when there is nothing to
 * tell, so the pieces can be joined without further checks.
 */
#include "session/statistics_line.hpp"

#include <fmt/format.h>

namespace corvane::host {

std::string host_time_part(const FrameStatistics& frames) {
    // Also keeps the means below from dividing by zero. With 120 frames and a first step sum of 60
    // ms, that step prints 0.5.
    if (frames.frames_sent == 0) return {};
    const double count = frames.frames_sent;
    std::array<double, 7> means{};
    double total = 0;
    for (std::size_t i = 0; i < means.size(); ++i) {
        means[i] = frames.step_sums[i] / count;
        total += means[i];
    }
    return fmt::format(
        " | host ms: grab {:.1f}, scale {:.1f}, copy {:.1f}, queue {:.1f}, input {:.1f}, encode {:.1f}, "
        "send {:.1f} = {:.1f} (slowest {:.1f})",
        means[0], means[1], means[2], means[3], means[4], means[5], means[6], total, frames.slowest);
}

std::string screen_part(const CaptureStats& stats, double elapsed) {
    bool counted = stats.changes != 0 || stats.repeats != 0;
    for (const ReasonCount& reason : stats.reasons) counted = counted || reason.frames != 0;
    if (!counted) return {};

    // Needs `elapsed` above zero: 300 changes over 5 s print as 60 changes/s.
    std::string part = fmt::format(" | screen: {:.0f} changes/s", stats.changes / elapsed);
    if (stats.repeats > 0) part += fmt::format(", {:.0f} repeats/s", stats.repeats / elapsed);
    part += "; frames:";
    for (std::size_t i = 0; i < kFrameReasons; ++i) {
        const ReasonCount& reason = stats.reasons[i];
        // Kinds without frames are left out, which also guards the division for the mean latency
        // below.
        if (reason.frames == 0) continue;
        part += fmt::format(" {} {} ({:.1f})", reason.frames, frame_reason_word(static_cast<FrameReason>(i)),
                            reason.latency_ms / reason.frames);
    }
    if (stats.waits > 0) {
        part += fmt::format("; waits {} late {:.1f} (latest {:.1f})", stats.waits, stats.late_sum_ms / stats.waits,
                            stats.late_max_ms);
    }
    return part;
}

std::string client_part(const std::optional<protocol::StatsReport>& report) {
    if (!report) return {};
    return fmt::format(" | client: {:.1f} fps, decode {:.1f} ms, frame age {:.1f} ms", report->fps.value_or(0.0),
                       report->codec_ms.value_or(0.0), report->frame_age_ms.value_or(0.0));
}

}  // namespace corvane::host
