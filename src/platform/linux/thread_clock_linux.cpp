/*
 * Measures CPU time consumed by the calling thread, so time spent sleeping adds nothing.
 */
#include "corvane/platform/thread_clock.hpp"

#include <time.h>

namespace corvane::platform {

std::chrono::nanoseconds thread_processor_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds widen to nanoseconds: 2 s and 5 ns give 2,000,000,005.
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace corvane::platform
