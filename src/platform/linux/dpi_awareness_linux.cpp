/*
 * Meets the per-monitor DPI awareness call with an empty body here.
 */
#include "corvane/platform/dpi_awareness.hpp"

namespace corvane::platform {

void set_per_monitor_dpi_awareness() {}

}  // namespace corvane::platform
