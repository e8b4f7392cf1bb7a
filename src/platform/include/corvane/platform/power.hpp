#pragma once

#include <cstdint>
#include <functional>

// The PC's power state as the host sees it: keeping it awake while the host runs, and word
// before it sleeps and after it wakes.
//
// Windows: SetThreadExecutionState and PowerRegisterSuspendResumeNotification. Linux: logind's
// sleep inhibitor and PrepareForSleep signal on the system bus, and the X screen saver held off
// for the display; what this system lacks is logged once. The Linux layer also records the
// execution states asked for and delivers broadcasts a test sends (linux/power_linux.hpp).
namespace corvane::platform {

// Execution state flags.
inline constexpr std::uint32_t kEsContinuous = 0x80000000;      // ES_CONTINUOUS: lasts until the next call
inline constexpr std::uint32_t kEsSystemRequired = 0x00000001;  // ES_SYSTEM_REQUIRED: no sleep on its own
inline constexpr std::uint32_t kEsDisplayRequired = 0x00000002;  // ES_DISPLAY_REQUIRED: the display stays on

// Sets the calling thread's execution state; false when the system refused it.
bool set_thread_execution_state(std::uint32_t flags);

// Power broadcast types.
inline constexpr std::uint32_t kPbtApmSuspend = 4;            // PBT_APMSUSPEND: about to sleep
inline constexpr std::uint32_t kPbtApmResumeSuspend = 7;      // PBT_APMRESUMESUSPEND: woke, by a person
inline constexpr std::uint32_t kPbtApmResumeAutomatic = 18;   // PBT_APMRESUMEAUTOMATIC: woke

// Called on a thread of the system's with each broadcast type; must not throw.
using PowerBroadcastHandler = std::function<void(std::uint32_t type)>;

// Registers the handler for the suspend and resume broadcasts for the rest of the process;
// gives 0, or the system's status code (a WIN32_ERROR) when it refused.
std::uint32_t register_suspend_resume_notification(PowerBroadcastHandler handler);

}  // namespace corvane::platform
