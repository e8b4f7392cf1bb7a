#pragma once

#include <vector>

#include "corvane/platform/virtual_pads.hpp"
#include "linux/uinput_device.hpp"

// Pads as uinput game controllers laid out as the kernel's xpad driver lays out an Xbox 360
// controller, so games and SDL map them as they map a plugged-in one.
namespace corvane::platform {

UinputDescription pad_description(std::size_t slot);

// The events that bring a pad from `before` to `now` (only what changed), closed by a report;
// none when nothing changed.
std::vector<EvdevEvent> pad_events(const PadState& before, const PadState& now);

// A pad whose states go to the sink as the controller's events.
std::unique_ptr<VirtualPad> make_evdev_pad(std::unique_ptr<EvdevSink> sink);

}  // namespace corvane::platform
