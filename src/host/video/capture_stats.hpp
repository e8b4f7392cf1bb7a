#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// What a capture counts for the session's statistics line, and what it knows of the pointer.
namespace corvane::host {

// Why a picture left the capture.
enum class FrameReason : std::uint8_t {
    AtOnce = 0,  // an image accepted in this round left at once; nothing was waiting
    AtTurn = 1,  // a waiting image left at its deadline
    Newer = 2,  // an image accepted in this round left at once, in place of one that was waiting
    Kept = 3,  // a waiting image left at a deadline the low-rate spreading had moved later
    Again = 4,  // no new image: the last picture again, because a repaint was asked
    Stale = 5,  // a deferred (unchanged) image left after its deferral ran out
};

inline constexpr std::size_t kFrameReasons = 6;

// The reason's word in the statistics line.
constexpr std::string_view frame_reason_word(FrameReason reason) {
    constexpr std::string_view kWords[kFrameReasons] = {"at once", "at turn", "newer", "kept", "again", "stale"};
    return kWords[static_cast<std::size_t>(reason)];
}

struct ReasonCount {
    std::uint32_t frames = 0;
    double latency_ms = 0;  // the sum of the pictures' image ages

    friend bool operator==(const ReasonCount&, const ReasonCount&) = default;
};

struct CaptureStats {
    std::array<ReasonCount, kFrameReasons> reasons{};  // indexed by FrameReason
    double late_sum_ms = 0;  // how late the wake-ups for a deadline were, in all
    double late_max_ms = 0;
    std::uint32_t changes = 0;  // accepted images
    std::uint32_t repeats = 0;  // deferred images
    std::uint32_t waits = 0;  // wake-ups for a deadline that were measured

    const ReasonCount& operator[](FrameReason reason) const { return reasons[static_cast<std::size_t>(reason)]; }
    ReasonCount& operator[](FrameReason reason) { return reasons[static_cast<std::size_t>(reason)]; }

    friend bool operator==(const CaptureStats&, const CaptureStats&) = default;
};

// The duplication's latest pointer update, for the cursor thread.
struct PointerReport {
    std::optional<std::chrono::steady_clock::time_point> updated_at;  // none until the first update
    bool visible = false;

    friend bool operator==(const PointerReport&, const PointerReport&) = default;
};

}  // namespace corvane::host
