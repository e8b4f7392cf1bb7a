/*
 * Pauses a thread in short sleeps, looking at a shared stop flag before each one.
 */
#include "sound/stop_flag.hpp"

#include <algorithm>
#include <thread>

namespace corvane::host {

void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration,
                          std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        // The last sleep is cut to the time left: 250 ms in steps of 100 sleeps about 100, 100 and
        // 50.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    }
}

}  // namespace corvane::host
