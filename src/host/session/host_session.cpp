/*
 * Works out a session's starting bit rate, measures times from a shared origin, keeps granted
 * feature words as bits, and ends the pipeline thread when a session is destroyed. A word's bit is
 * its position in the protocol's word table, so granting and asking share one lookup. The computed
 * rate is a double until it is saturated to an integer.
 */
#include "session/host_session.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/protocol/session_bodies.hpp"

namespace corvane::host {

namespace {

constexpr std::int64_t kBitrateFloor = 1'000'000;
constexpr std::int64_t kClientCeiling = 100'000'000;

std::optional<std::size_t> feature_index(std::string_view word) {
    const auto& words = protocol::kFeatureWords;
    const auto found = std::ranges::find(words, word);
    if (found == words.end()) return std::nullopt;
    return static_cast<std::size_t>(found - words.begin());
}

}  // namespace

std::int64_t saturating_i64(double value) {
    if (std::isnan(value)) return 0;
    constexpr double kTop = 9'223'372'036'854'775'807.0;  // rounds up to 2^63
    // Both range checks must precede the cast, which is undefined for values that do not fit.
    if (value >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

BitrateControl initial_bitrate(const HostOptions& options) {
    const double automatic = static_cast<double>(options.fps) * 1280.0 * 720.0 * 0.08;
    // At 60 fps the product is 4,423,680; at 1 fps it is 73,728 and the floor lifts it to
    // 1,000,000. The maximum is applied last and wins even below the floor.
    const std::int64_t initial = std::min(options.max_bitrate, std::max(saturating_i64(automatic), kBitrateFloor));
    BitrateControl bitrate;
    bitrate.floor = kBitrateFloor;
    bitrate.max_option = options.max_bitrate;
    bitrate.bits_per_pixel = 0.08;
    bitrate.ceiling = options.max_bitrate_given ? options.max_bitrate : kClientCeiling;
    bitrate.target = initial;
    bitrate.current = initial;
    bitrate.base_width = 1280;
    bitrate.base_height = 720;
    bitrate.fps = options.fps;
    return bitrate;
}

double seconds_since_origin(Clock::time_point at) {
    // Fixed at the first call, so an earlier time gives a negative result.
    static const Clock::time_point origin = Clock::now();
    return std::chrono::duration<double>(at - origin).count();
}

double seconds_since_origin() { return seconds_since_origin(Clock::now()); }

HostSession::~HostSession() {
    std::optional<std::thread>& thread = pipeline_thread.value;
    if (!thread || !thread->joinable()) return;
    stream_switch.close_switch();
    // The pipeline thread holds a share of the session, so the last one may go on that thread,
    // which cannot join itself.
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();  // the thread lets go of the last share as its body returns
    } else {
        thread->join();
    }
}

void GrantedFeatures::grant(std::string_view word) {
    // A word outside the table sets no bit.
    if (const auto index = feature_index(word)) bits_ |= 1u << *index;
}

bool GrantedFeatures::has(std::string_view word) const {
    const auto index = feature_index(word);
    return index && (bits_ & (1u << *index)) != 0;
}

// Takes the session lock itself, so the caller must not hold it.
bool welcomed(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    return session.state.welcomed;
}

}  // namespace corvane::host
