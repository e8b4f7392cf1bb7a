#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corvane/platform/synthetic_pen.hpp"
#include "linux/uinput_device.hpp"

// The pen as a virtual tablet: a pen and an eraser tool with pressure, tilt, rotation, the tip
// and the barrel button, on axes that span the virtual screen in pixels.
namespace corvane::platform {

UinputDescription pen_tablet_description(std::int32_t screen_width, std::int32_t screen_height);

// Turns pen frames into the tablet's events: a tool that changes (pen turned over, pen gone)
// leaves in a report of its own before the new one comes in, as a real tablet reports it.
class PenTabletEvents {
public:
    PenTabletEvents(std::int32_t screen_width, std::int32_t screen_height)
        : width_(screen_width), height_(screen_height) {}

    // The events of one frame; none when the pen stays out of range.
    std::vector<EvdevEvent> frame_events(const PenPointerInput& frame);

private:
    std::int32_t width_;
    std::int32_t height_;
    std::uint16_t tool_ = 0;  // BTN_TOOL_PEN, BTN_TOOL_RUBBER, or 0 while out of range
    bool touching_ = false;
    bool barrel_ = false;
};

// A pen whose frames go to the sink as the tablet's events.
std::unique_ptr<SyntheticPen> make_tablet_pen(std::unique_ptr<EvdevSink> sink, std::int32_t screen_width,
                                              std::int32_t screen_height);

}  // namespace corvane::platform
