// Controllers as uinput game pads: the events a state change becomes (only what changed), and no
// pads where /dev/uinput cannot be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include "linux/uinput_pads.hpp"

namespace corvane::platform {
namespace {

using Events = std::vector<EvdevEvent>;
constexpr EvdevEvent kPadReport{EV_SYN, SYN_REPORT, 0};

// Keeps each write as a batch of its own, so a test can tell one report from two and no write from
// an empty one. It holds only a reference: the vector must outlive the pad that owns the sink.
class RecordingPadSink final : public EvdevSink {
public:
    explicit RecordingPadSink(std::vector<Events>& writes) : writes_(writes) {}
    Status write(std::span<const EvdevEvent> events) override {
        writes_.emplace_back(events.begin(), events.end());
        return {};
    }

private:
    std::vector<Events>& writes_;
};

// All cases go through one pad, so each expects only the difference from the state before it, and
// their order matters. The Y axes change sign: 32767 becomes -32767, but -32768 would become
// 32768, beyond 16 bits, and is expected as 32767.
TEST(UinputPads, EachStateBecomesTheChangesOfAnXbox360Pad) {
    std::vector<Events> writes;
    const auto pad = make_evdev_pad(std::make_unique<RecordingPadSink>(writes));
    struct Case {
        const char* shows;
        PadState state;
        Events events;
    };
    const std::vector<Case> cases = {
        {"nothing moved: no report", {}, {}},
        {"A and the right shoulder, left trigger half in",
         {.buttons = 0x1000 | 0x0200, .left_trigger = 128},
         {{EV_KEY, BTN_SOUTH, 1}, {EV_KEY, BTN_TR, 1}, {EV_ABS, ABS_Z, 128}, kPadReport}},
        {"A let go, the pad's up and left held: a hat up and left",
         {.buttons = 0x0200 | 0x0001 | 0x0004, .left_trigger = 128},
         {{EV_KEY, BTN_SOUTH, 0}, {EV_ABS, ABS_HAT0X, -1}, {EV_ABS, ABS_HAT0Y, -1}, kPadReport}},
        {"sticks: up is negative on evdev, and the lowest value has an opposite",
         {.buttons = 0x0200 | 0x0001 | 0x0004, .left_trigger = 128, .left_x = 1000, .left_y = 32767, .right_x = -5,
          .right_y = -32768},
         {{EV_ABS, ABS_X, 1000}, {EV_ABS, ABS_Y, -32767}, {EV_ABS, ABS_RX, -5}, {EV_ABS, ABS_RY, 32767}, kPadReport}},
        {"everything let go",
         {},
         {{EV_KEY, BTN_TR, 0}, {EV_ABS, ABS_HAT0X, 0}, {EV_ABS, ABS_HAT0Y, 0}, {EV_ABS, ABS_Z, 0}, {EV_ABS, ABS_X, 0},
          {EV_ABS, ABS_Y, 0}, {EV_ABS, ABS_RX, 0}, {EV_ABS, ABS_RY, 0}, kPadReport}},
    };
    for (const auto& c : cases) {
        // Clears the record but not the pad, which still remembers the last state.
        writes.clear();
        ASSERT_TRUE(pad->report(c.state)) << c.shows;
        // A case without events expects no write at all, not a write of nothing.
        EXPECT_EQ(writes, c.events.empty() ? std::vector<Events>{} : std::vector<Events>{c.events}) << c.shows;
    }
}

TEST(UinputPads, ThePadHasTheButtonsTriggersAndSticksOfAnXbox360Pad) {
    const auto pad = pad_description(1);
    // The index counts from 0 and the name from 1.
    EXPECT_EQ(pad.name, "Corvane controller 2");
    EXPECT_EQ(pad.keys.size(), 11u);
    EXPECT_EQ(pad.axes.size(), 8u);
    EXPECT_EQ(pad.vendor, 0x045E);
}

TEST(UinputPads, WithoutUinputThereAreNoPads) {
    // Tries the device directly first: where it opens, the failure this test is about cannot be
    // brought about, so the test is skipped.
    const int probe = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (probe != -1) {
        ::close(probe);
        GTEST_SKIP() << "this machine can make input devices";
    }
    const auto pads = open_virtual_pads();
    ASSERT_FALSE(pads);
    EXPECT_TRUE(pads.error().message().starts_with("/dev/uinput cannot be opened: ")) << pads.error().message();
}

}  // namespace
}  // namespace corvane::platform
