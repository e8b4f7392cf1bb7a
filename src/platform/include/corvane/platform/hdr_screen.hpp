#pragma once

#include <cstdint>

// Whether a window's screen shows HDR.
//
// Windows: the advanced colour state of the display path under the window. Linux: an X server
// has no HDR output, so never.
namespace corvane::platform {

// False when it cannot be found out.
bool screen_is_hdr(std::uintptr_t window);

}  // namespace corvane::platform
