#include "session/bitrate_rules.hpp"

#include <algorithm>
#include <limits>

namespace corvane::host {

namespace {

constexpr double kCutFactor = 0.7;
constexpr double kCutSpacing = 0.5;    // s between two drops for a second cut
constexpr double kRaiseFactor = 1.08;
constexpr double kQuietBeforeRaise = 3.0;  // s since the last drop
constexpr double kRaiseSpacing = 1.0;      // s between raises

}  // namespace

bool cut_bitrate_after_drop(BitrateControl& bitrate, double now) {
    const std::int64_t old = bitrate.current;
    if (now - bitrate.last_drop > kCutSpacing) {
        const std::int64_t cut = saturating_i64(kCutFactor * static_cast<double>(bitrate.current));
        std::int64_t lower = bitrate.floor;
        if (bitrate.client_request) lower = std::min({bitrate.floor, *bitrate.client_request, bitrate.ceiling});
        // A rate already below the lower bound (a low --max-bitrate) stays where it is: a cut
        // lowers, it never raises, and it never passes the ceiling.
        bitrate.current = std::min({std::max(cut, lower), bitrate.current, bitrate.ceiling});
    }
    bitrate.last_drop = now;
    return bitrate.current != old;
}

std::optional<std::int64_t> raise_bitrate(BitrateControl& bitrate, double now) {
    if (bitrate.current >= bitrate.target) return std::nullopt;
    if (!(now - bitrate.last_drop > kQuietBeforeRaise) || !(now - bitrate.last_raise >= kRaiseSpacing)) {
        return std::nullopt;
    }
    std::int64_t grown = saturating_i64(kRaiseFactor * static_cast<double>(bitrate.current));
    if (grown < std::numeric_limits<std::int64_t>::max()) ++grown;
    const std::int64_t raised = std::min(grown, bitrate.target);
    bitrate.last_raise = now;
    bitrate.current = raised;
    return raised;
}

std::uint32_t video_encoder_bitrate(std::int64_t bits_per_second) {
    constexpr std::int64_t kTop = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(bits_per_second, 0, kTop));
}

}  // namespace corvane::host
