#pragma once

#include "desktop/input_display.hpp"

namespace corvane::host {

// The window rules' keyboard following on this machine's desktop: the client looks at the
// display `looked_at` now.
void system_keyboard_follows_front_window(const DisplayRect& looked_at);

}  // namespace corvane::host
