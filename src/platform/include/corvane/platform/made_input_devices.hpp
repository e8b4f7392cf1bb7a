#pragma once

#include "corvane/base/error.hpp"

// Whether this system lets the host make the input devices that a client's pen and game
// controllers become (Linux: /dev/uinput, opened for writing), or why it does not. It asks
// without making a device.
namespace corvane::platform {

Status can_make_input_devices();

}  // namespace corvane::platform
