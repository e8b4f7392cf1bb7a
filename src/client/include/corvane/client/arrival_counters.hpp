#pragma once

#include <cstdint>

namespace corvane::client {

// Bytes and frame-number gaps of the video that arrived since the window last asked.
struct ArrivalCounters {
    std::uint64_t arrived_bytes = 0;
    std::uint32_t frame_gaps = 0;
    friend bool operator==(const ArrivalCounters&, const ArrivalCounters&) = default;
};

}  // namespace corvane::client
