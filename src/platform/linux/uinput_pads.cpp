/*
 * Presents game controllers as evdev devices and turns their state reports into events.
 * open_virtual_pads checks that uinput opens, make_pad then creates a device from pad_description,
 * and EvdevPad sends it the difference between successive states as pad_events computes it. The
 * description and the events must agree on codes and ranges, which is why both read their buttons
 * from kButtonKeys.
 */
#include "linux/uinput_pads.hpp"

#include <linux/input-event-codes.h>

#include <array>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

// The Xbox 360 controller's maker and product, as the xpad driver reports a wired one.
constexpr std::uint16_t kPadVendor = 0x045E;
constexpr std::uint16_t kPadProduct = 0x028E;

struct ButtonKey {
    std::uint16_t bit;  // XUSB
    std::uint16_t key;
};

constexpr std::array<ButtonKey, 11> kButtonKeys{{
    {0x1000, BTN_SOUTH},   // A
    {0x2000, BTN_EAST},    // B
    {0x4000, BTN_WEST},    // X (xpad's BTN_X is BTN_WEST)
    {0x8000, BTN_NORTH},   // Y
    {0x0100, BTN_TL},      // LB
    {0x0200, BTN_TR},      // RB
    {0x0020, BTN_SELECT},  // Back
    {0x0010, BTN_START},   // Start
    {0x0400, BTN_MODE},    // Guide
    {0x0040, BTN_THUMBL},  // LS
    {0x0080, BTN_THUMBR},  // RS
}};

// The directions are missing from kButtonKeys because they are sent as the two hat axes, not as
// keys.
constexpr std::uint16_t kPadUp = 0x0001;
constexpr std::uint16_t kPadDown = 0x0002;
constexpr std::uint16_t kPadLeft = 0x0004;
constexpr std::uint16_t kPadRight = 0x0008;

// Opposite directions held together cancel out: left alone gives -1, right alone 1, both or
// neither 0.
std::int32_t pad_hat(bool negative, bool positive) { return negative == positive ? 0 : negative ? -1 : 1; }

// Evdev's sticks grow downwards; the report's upwards. -32768 has no opposite in 16 bits.
std::int32_t pad_flipped(std::int16_t y) { return y == -32768 ? 32767 : -static_cast<std::int32_t>(y); }

class EvdevPad final : public VirtualPad {
public:
    explicit EvdevPad(std::unique_ptr<EvdevSink> sink) : sink_(std::move(sink)) {}

    Status report(const PadState& state) override {
        const auto events = pad_events(last_, state);
        if (events.empty()) return {};
        auto written = sink_->write(events);
        // The state advances only after a successful write. If the write that presses a button
        // fails, the next report with it still held differs from last_ again and repeats the
        // press.
        if (written) last_ = state;
        return written;
    }

private:
    std::unique_ptr<EvdevSink> sink_;
    PadState last_{};
};

class UinputPads final : public VirtualPads {
public:
    Result<std::unique_ptr<VirtualPad>> make_pad(std::size_t slot) override {
        // Each pad opens uinput anew, because one descriptor carries one device.
        auto maker = open_uinput();
        if (!maker) return std::unexpected(maker.error());
        auto device = make_uinput_device(std::move(*maker), pad_description(slot));
        if (!device) return std::unexpected(device.error());
        return make_evdev_pad(std::move(*device));
    }
};

}  // namespace

UinputDescription pad_description(std::size_t slot) {
    // Slots count from 0 and names from 1, so slot 0 becomes "Corvane controller 1". Axis
    // resolution is left at 0, and the ranges have to cover whatever pad_events sends.
    UinputDescription pad{
        .name = fmt::format("Corvane controller {}", slot + 1),
        .vendor = kPadVendor,
        .product = kPadProduct,
        .keys = {},
        .axes = {{ABS_X, -32768, 32767},
                 {ABS_Y, -32768, 32767},
                 {ABS_RX, -32768, 32767},
                 {ABS_RY, -32768, 32767},
                 {ABS_Z, 0, 255},
                 {ABS_RZ, 0, 255},
                 {ABS_HAT0X, -1, 1},
                 {ABS_HAT0Y, -1, 1}},
    };
    for (const auto& button : kButtonKeys) pad.keys.push_back(button.key);
    return pad;
}

// Gives just the changes, closed by one SYN_REPORT. Going from no buttons to 0x1001 yields
// BTN_SOUTH 1, ABS_HAT0Y -1 and SYN_REPORT.
std::vector<EvdevEvent> pad_events(const PadState& before, const PadState& now) {
    std::vector<EvdevEvent> events;
    const auto axis = [&](std::uint16_t code, std::int32_t old_value, std::int32_t value) {
        if (old_value != value) events.push_back({EV_ABS, code, value});
    };
    for (const auto& button : kButtonKeys) {
        const bool was = (before.buttons & button.bit) != 0;
        const bool is = (now.buttons & button.bit) != 0;
        if (was != is) events.push_back({EV_KEY, button.key, is ? 1 : 0});
    }
    axis(ABS_HAT0X, pad_hat(before.buttons & kPadLeft, before.buttons & kPadRight), pad_hat(now.buttons & kPadLeft, now.buttons & kPadRight));
    axis(ABS_HAT0Y, pad_hat(before.buttons & kPadUp, before.buttons & kPadDown), pad_hat(now.buttons & kPadUp, now.buttons & kPadDown));
    axis(ABS_Z, before.left_trigger, now.left_trigger);
    axis(ABS_RZ, before.right_trigger, now.right_trigger);
    axis(ABS_X, before.left_x, now.left_x);
    // Both sides are flipped before comparing, so a move between -32768 and -32767, which both
    // become 32767, sends nothing.
    axis(ABS_Y, pad_flipped(before.left_y), pad_flipped(now.left_y));
    axis(ABS_RX, before.right_x, now.right_x);
    axis(ABS_RY, pad_flipped(before.right_y), pad_flipped(now.right_y));
    // Equal states leave the list empty, without a lone SYN_REPORT, and EvdevPad::report relies on
    // that to skip the write.
    if (!events.empty()) events.push_back({EV_SYN, SYN_REPORT, 0});
    return events;
}

std::unique_ptr<VirtualPad> make_evdev_pad(std::unique_ptr<EvdevSink> sink) {
    return std::make_unique<EvdevPad>(std::move(sink));
}

// A system without /dev/uinput (no module, no right to it) has no pads: said before any
// controller is plugged in, so the client is not offered them.
Result<std::unique_ptr<VirtualPads>> open_virtual_pads() {
    // The probe is dropped on return and no pad uses it, so make_pad can still fail later and
    // reports its own error.
    auto probe = open_uinput();
    if (!probe) return std::unexpected(probe.error());
    return std::unique_ptr<VirtualPads>(std::make_unique<UinputPads>());
}

}  // namespace corvane::platform
