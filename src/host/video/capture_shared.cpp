/*
 * Passes the region, the statistics and the pointer report between threads, each copied under its
 * own mutex.
 */
#include "video/capture_shared.hpp"

#include <utility>

namespace corvane::host {

void set_capture_region(CaptureShared& shared, const CaptureRegion& region) {
    {
        const std::lock_guard lock(shared.region_mutex);
        shared.region = region;
    }
    // Set after the region is stored, so a capture that sees the flag finds the new region.
    shared.repaint.store(true);
}

CaptureStats take_capture_stats(CaptureShared& shared) {
    const std::lock_guard lock(shared.stats_mutex);
    return std::exchange(shared.stats, CaptureStats{});
}

PointerReport pointer_report(CaptureShared& shared) {
    const std::lock_guard lock(shared.pointer_mutex);
    return shared.pointer;
}

}  // namespace corvane::host
