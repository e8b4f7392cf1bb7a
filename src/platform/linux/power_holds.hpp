#pragma once

#include <functional>

#include "corvane/base/error.hpp"

// What keeps a Linux PC awake and tells of its sleep: the X server's screen saver held off
// (MIT-SCREEN-SAVER's suspend, which lasts as long as this process's connection), and logind's
// sleep inhibitor and PrepareForSleep signal on the system bus.
namespace corvane::platform {

// Holds the screen saver of DISPLAY's server off while `on`; the error says why it cannot.
Status hold_screen_saver(bool on);

// Holds a logind inhibitor of sleep and idle sleep while `on`; the error says why it cannot.
Status hold_sleep_inhibitor(bool on);

// Watches logind's PrepareForSleep on a thread of its own for the rest of the process:
// `notice(true)` before the PC sleeps, `notice(false)` after it woke.
Status watch_prepare_for_sleep(std::function<void(bool going_to_sleep)> notice);

}  // namespace corvane::platform
