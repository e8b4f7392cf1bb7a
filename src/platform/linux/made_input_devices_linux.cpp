/*
 * Tests for uinput by opening it once, and passes on the reason when that fails.
 */
#include "corvane/platform/made_input_devices.hpp"

#include "linux/uinput_device.hpp"

namespace corvane::platform {

Status can_make_input_devices() {
    auto maker = open_uinput();
    if (!maker) return fail(std::move(maker.error()));
    return {};
}

}  // namespace corvane::platform
