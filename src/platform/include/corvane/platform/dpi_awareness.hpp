#pragma once

namespace corvane::platform {

// Tells the system that this process scales its own windows per monitor (Windows: the
// per-monitor-aware-v2 context), so the system does not stretch them. A failure is ignored.
// On Linux there is no process-wide mode: windows read the scale of their monitor themselves.
void set_per_monitor_dpi_awareness();

}  // namespace corvane::platform
