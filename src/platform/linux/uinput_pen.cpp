/*
 * Translates the host's pen frames into evdev events for a virtual tablet. A frame enters through
 * `inject`, is compared with the tool, tip and barrel state left by the frame before, and leaves
 * as one batch for the sink. The device description declares the axis ranges and the event code
 * clamps to the same limits, so the two have to change together. Frames must pass through one
 * object in order, because keys are sent only when they change.
 */
#include "linux/uinput_pen.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>

namespace corvane::platform {
namespace {

// The frame's flags, as the host sets them.
constexpr std::uint32_t kPenInRange = 0x2;    // POINTER_FLAG_INRANGE
constexpr std::uint32_t kPenInContact = 0x4;  // POINTER_FLAG_INCONTACT
constexpr std::uint32_t kPenBarrel = 0x1;     // PEN_FLAG_BARREL
constexpr std::uint32_t kPenInverted = 0x2;   // PEN_FLAG_INVERTED: the eraser end points down

constexpr std::int32_t kPenMaxPressure = 1024;
constexpr std::int32_t kPenMaxTilt = 90;  // degrees either way
constexpr std::int32_t kPenMaxRotation = 359;

// A tablet of this maker and product is no real one: a fixed pair lets rules on the system
// (udev, libinput quirks) find it.
constexpr std::uint16_t kTabletVendor = 0x1209;
constexpr std::uint16_t kTabletProduct = 0xC0A1;

class TabletPen final : public SyntheticPen {
public:
    TabletPen(std::unique_ptr<EvdevSink> sink, std::int32_t width, std::int32_t height)
        : sink_(std::move(sink)), events_(width, height) {}

    Status inject(const PenPointerInput& frame) override {
        const auto events = events_.frame_events(frame);
        // A pen that stays out of range is no failure: the sink is not called and the result is
        // success.
        if (events.empty()) return {};
        return sink_->write(events);
    }

private:
    std::unique_ptr<EvdevSink> sink_;
    PenTabletEvents events_;
};

}  // namespace

UinputDescription pen_tablet_description(std::int32_t screen_width, std::int32_t screen_height) {
    // The last pixel is an axis's maximum: a width of 1920 gives ABS_X 0 to 1919, and a width of 0
    // gives 0 to 0 instead of a negative maximum.
    return UinputDescription{
        .name = "Corvane pen",
        .vendor = kTabletVendor,
        .product = kTabletProduct,
        .keys = {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS},
        .axes = {{ABS_X, 0, std::max(screen_width - 1, 0)},
                 {ABS_Y, 0, std::max(screen_height - 1, 0)},
                 {ABS_PRESSURE, 0, kPenMaxPressure},
                 {ABS_TILT_X, -kPenMaxTilt, kPenMaxTilt},
                 {ABS_TILT_Y, -kPenMaxTilt, kPenMaxTilt},
                 {ABS_Z, 0, kPenMaxRotation}},
        .direct = true,
    };
}

std::vector<EvdevEvent> PenTabletEvents::frame_events(const PenPointerInput& frame) {
    const bool in_range = (frame.pointer_flags & kPenInRange) != 0;
    const std::uint16_t tool = !in_range ? 0 : (frame.pen_flags & kPenInverted) ? BTN_TOOL_RUBBER : BTN_TOOL_PEN;
    const bool touching = in_range && (frame.pointer_flags & kPenInContact) != 0;
    const bool barrel = in_range && (frame.pen_flags & kPenBarrel) != 0;

    std::vector<EvdevEvent> events;
    const auto key = [&](std::uint16_t code, bool down) { events.push_back({EV_KEY, code, down ? 1 : 0}); };
    const auto report = [&] { events.push_back({EV_SYN, SYN_REPORT, 0}); };

    // Clearing the two flags after the release makes the comparisons further down press the keys
    // again for the new tool: a pen turned over while touching gives BTN_TOUCH 0 in the first
    // report and BTN_TOUCH 1 in the second.
    if (tool_ != 0 && tool != tool_) {
        if (touching_) key(BTN_TOUCH, false);
        if (barrel_) key(BTN_STYLUS, false);
        events.push_back({EV_ABS, ABS_PRESSURE, 0});
        key(tool_, false);
        report();
        touching_ = false;
        barrel_ = false;
    }
    if (tool == 0) {
        tool_ = 0;
        return events;
    }
    events.push_back({EV_ABS, ABS_X, std::clamp(frame.x, 0, std::max(width_ - 1, 0))});
    events.push_back({EV_ABS, ABS_Y, std::clamp(frame.y, 0, std::max(height_ - 1, 0))});
    // A hovering pen, or a frame whose mask lacks pressure, reports 0, so no old pressure outlives
    // the contact.
    const bool pressed = touching && (frame.pen_mask & PenPointerInput::kMaskPressure) != 0;
    events.push_back({EV_ABS, ABS_PRESSURE,
                      pressed ? std::min(static_cast<std::int32_t>(frame.pressure), kPenMaxPressure) : 0});
    // An axis the mask leaves out gets no event, so the device keeps its last value.
    if (frame.pen_mask & PenPointerInput::kMaskTiltX) {
        events.push_back({EV_ABS, ABS_TILT_X, std::clamp(frame.tilt_x, -kPenMaxTilt, kPenMaxTilt)});
    }
    if (frame.pen_mask & PenPointerInput::kMaskTiltY) {
        events.push_back({EV_ABS, ABS_TILT_Y, std::clamp(frame.tilt_y, -kPenMaxTilt, kPenMaxTilt)});
    }
    if (frame.pen_mask & PenPointerInput::kMaskRotation) {
        // Wraps into the declared range: 360 becomes 0 and 450 becomes 90.
        events.push_back({EV_ABS, ABS_Z, static_cast<std::int32_t>(frame.rotation % (kPenMaxRotation + 1))});
    }
    if (tool != tool_) key(tool, true);
    if (touching != touching_) key(BTN_TOUCH, touching);
    if (barrel != barrel_) key(BTN_STYLUS, barrel);
    report();
    tool_ = tool;
    touching_ = touching;
    barrel_ = barrel;
    return events;
}

std::unique_ptr<SyntheticPen> make_tablet_pen(std::unique_ptr<EvdevSink> sink, std::int32_t screen_width,
                                              std::int32_t screen_height) {
    return std::make_unique<TabletPen>(std::move(sink), screen_width, screen_height);
}

}  // namespace corvane::platform
