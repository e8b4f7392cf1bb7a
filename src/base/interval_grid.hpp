#pragma once

#include "corvane/base/timer.hpp"

namespace corvane {

// The tick of an Interval after the one due at `due`, when that one was taken at `now`: the next
// on the grid that lies ahead of `now` (ticks missed while busy are skipped, not made up).
Clock::time_point next_tick_after(Clock::time_point due, Clock::duration period, Clock::time_point now);

}  // namespace corvane
