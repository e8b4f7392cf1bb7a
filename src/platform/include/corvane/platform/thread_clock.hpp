#pragma once

#include <chrono>

// The processor time of the calling thread: what its work cost, apart from the time it waited or
// other threads ran. A busy machine stretches a piece of work on the wall clock, not on this one.
namespace corvane::platform {

std::chrono::nanoseconds thread_processor_time();

}  // namespace corvane::platform
