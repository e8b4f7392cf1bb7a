// Evdev gamepads mapped onto XInput's gamepad record, from recorded event streams written the way
// evemu-record writes them ("E: <seconds> <type> <code> <value>", type and code in hex), and the
// Linux controllers' search of a device folder.
#include "linux/evdev_gamepad.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "linux/evdev_controllers.hpp"
#include "support/child_process.hpp"

namespace corvane::test {
namespace {

using platform::EvdevAxes;
using platform::EvdevAxisRange;
using platform::EvdevGamepad;
using platform::GamepadState;

// xpad's Xbox 360 pad: sticks on -32768..32767, triggers Z and RZ on 0..255, the D-pad a hat.
EvdevAxes xbox_axes() {
    // The index is the evdev axis code: 0, 1 and 3, 4 are X and Y of the left and right stick, 2
    // and 5 are Z and RZ, 0x10 and 0x11 the hat's X and Y.
    EvdevAxes axes{};
    for (const int code : {0x00, 0x01, 0x03, 0x04}) axes[code] = EvdevAxisRange{-32768, 32767};
    axes[0x02] = axes[0x05] = EvdevAxisRange{0, 255};
    axes[0x10] = axes[0x11] = EvdevAxisRange{-1, 1};
    return axes;
}

// A pad with sticks on 0..255, D-pad buttons and all-or-nothing triggers (no Z, no RZ).
EvdevAxes simple_axes() {
    // Codes 2 and 5 keep their empty range, and it is this lack that makes the trigger buttons
    // 0x138 and 0x139 count as full pulls in the cases below.
    EvdevAxes axes{};
    for (const int code : {0x00, 0x01, 0x03, 0x04}) axes[code] = EvdevAxisRange{0, 255};
    return axes;
}

// Feeds a recording to the pad line by line, in order. Lines that do not parse or lack the "E:"
// tag are skipped. The time is read only to get past it, so nothing here depends on the pace of
// the events.
void play(EvdevGamepad& pad, const std::string& recording) {
    std::istringstream lines(recording);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag;
        double seconds = 0;
        std::string type;
        std::string code;
        long value = 0;
        if (!(words >> tag >> seconds >> type >> code >> value) || tag != "E:") continue;
        pad.apply(static_cast<std::uint16_t>(std::stoul(type, nullptr, 16)),
                  static_cast<std::uint16_t>(std::stoul(code, nullptr, 16)), static_cast<std::int32_t>(value));
    }
}

struct RecordedCase {
    const char* what;
    // A function and not a value, so the table can name the kind of pad and the test can build the
    // axes anew for each case.
    EvdevAxes (*axes)();
    const char* recording;
    GamepadState expected;
};

// Y changes sign, because evdev counts down as positive and XInput counts up. So -32768 gives
// 32767, held to the largest value that fits, and 32767 gives -32767. On 0..255 a stick rests at
// 128, which scales to 128 * 65535 / 255 - 32768 = 128; that is why untouched sticks of the simple
// pad are expected at 128 across and -128 up. Type 0000 with code 0000 ends a frame, and only then
// do its events show in the state.
const RecordedCase kRecordedCases[] = {
    {"nothing touched: sticks centred", xbox_axes, "", {}},
    {"A and X held, B pressed and let go", xbox_axes,
     "E: 0.000001 0001 0130 1\nE: 0.000001 0001 0133 1\nE: 0.000001 0000 0000 0\n"
     "E: 0.008002 0001 0131 1\nE: 0.008002 0000 0000 0\nE: 0.016003 0001 0131 0\nE: 0.016003 0000 0000 0\n",
     {.buttons = GamepadState::kA | GamepadState::kX}},
    {"Y, shoulders, back, start and the thumbs", xbox_axes,
     "E: 0.0 0001 0134 1\nE: 0.0 0001 0136 1\nE: 0.0 0001 0137 1\nE: 0.0 0001 013a 1\nE: 0.0 0001 013b 1\n"
     "E: 0.0 0001 013d 1\nE: 0.0 0001 013e 1\nE: 0.0 0000 0000 0\n",
     {.buttons = GamepadState::kY | GamepadState::kLeftShoulder | GamepadState::kRightShoulder |
                 GamepadState::kBack | GamepadState::kStart | GamepadState::kLeftThumb | GamepadState::kRightThumb}},
    {"left stick right and up, right stick left and down", xbox_axes,
     "E: 0.0 0003 0000 32767\nE: 0.0 0003 0001 -32768\nE: 0.0 0003 0003 -32768\nE: 0.0 0003 0004 32767\n"
     "E: 0.0 0000 0000 0\n",
     {.left_x = 32767, .left_y = 32767, .right_x = -32768, .right_y = -32767}},
    {"triggers half and fully pulled", xbox_axes,
     "E: 0.0 0003 0002 128\nE: 0.0 0003 0005 255\nE: 0.0 0000 0000 0\n",
     {.left_trigger = 128, .right_trigger = 255}},
    {"the hat up and left, then only left", xbox_axes,
     "E: 0.0 0003 0010 -1\nE: 0.0 0003 0011 -1\nE: 0.0 0000 0000 0\nE: 0.1 0003 0011 0\nE: 0.1 0000 0000 0\n",
     {.buttons = GamepadState::kDpadLeft}},
    {"the hat down and right", xbox_axes, "E: 0.0 0003 0010 1\nE: 0.0 0003 0011 1\nE: 0.0 0000 0000 0\n",
     {.buttons = GamepadState::kDpadDown | GamepadState::kDpadRight}},
    {"a frame not yet ended counts for nothing", xbox_axes, "E: 0.0 0001 0130 1\nE: 0.0 0003 0000 1000\n", {}},
    {"what follows a drop is ignored until the frame ends", xbox_axes,
     "E: 0.0 0001 0130 1\nE: 0.0 0000 0000 0\nE: 0.1 0000 0003 0\nE: 0.1 0001 0131 1\nE: 0.1 0000 0000 0\n"
     "E: 0.2 0001 0133 1\nE: 0.2 0000 0000 0\n",
     {.buttons = GamepadState::kA | GamepadState::kX}},
    {"0..255 sticks at their ends and centre", simple_axes,
     "E: 0.0 0003 0000 0\nE: 0.0 0003 0001 255\nE: 0.0 0003 0003 128\nE: 0.0 0000 0000 0\n",
     {.left_x = -32768, .left_y = -32767, .right_x = 128, .right_y = -128}},
    {"D-pad buttons", simple_axes,
     "E: 0.0 0001 0220 1\nE: 0.0 0001 0223 1\nE: 0.0 0000 0000 0\n",
     {.buttons = GamepadState::kDpadUp | GamepadState::kDpadRight, .left_x = 128, .left_y = -128, .right_x = 128,
      .right_y = -128}},
    {"triggers without axes are all or nothing", simple_axes,
     "E: 0.0 0001 0138 1\nE: 0.0 0001 0139 1\nE: 0.0 0000 0000 0\nE: 0.1 0001 0139 0\nE: 0.1 0000 0000 0\n",
     {.left_trigger = 255, .left_x = 128, .left_y = -128, .right_x = 128, .right_y = -128}},
};

TEST(EvdevGamepad, RecordedEventsGiveTheXInputRecord) {
    for (const auto& c : kRecordedCases) {
        // A new pad for each case, so no button stays held from the one before.
        EvdevGamepad pad(c.axes());
        play(pad, c.recording);
        EXPECT_EQ(pad.state(), c.expected) << c.what;
    }
}

TEST(EvdevGamepad, ADropAsksForTheWholeStateWhichThenStands) {
    EvdevGamepad pad(xbox_axes());
    // A is held when code 0003 of type 0000 reports that events were lost. From then on the pad's
    // picture of its buttons may be out of date.
    play(pad, "E: 0.0 0001 0130 1\nE: 0.0 0000 0000 0\nE: 0.1 0000 0003 0\n");
    EXPECT_TRUE(pad.needs_resync());
    // The whole state is handed over between the drop and finish_resync: A was let go unseen, B
    // and the right trigger are now down. The check below finds just these, so the A from before
    // the drop is gone.
    pad.set_key(0x130, false);
    pad.set_key(0x131, true);
    pad.set_axis(0x05, 255);
    pad.finish_resync();
    EXPECT_FALSE(pad.needs_resync());
    EXPECT_EQ(pad.state(), (GamepadState{.buttons = GamepadState::kB, .right_trigger = 255}));
    // Ordinary events count again and build on the handed-over state, so B stays held when A joins
    // it.
    play(pad, "E: 0.2 0001 0130 1\nE: 0.2 0000 0000 0\n");
    EXPECT_EQ(pad.state().buttons, GamepadState::kA | GamepadState::kB);
}

TEST(EvdevGamepad, AxisValuesScaleOntoTheirRanges) {
    struct Case {
        std::int32_t value;
        EvdevAxisRange range;
        std::int16_t stick;
        std::uint8_t trigger;
    };
    // Scaling stretches the range over the full output: 512 on 0..1023 gives 512 * 65535 / 1023 -
    // 32768 = 32 for a stick, and 512 * 255 / 1023 = 127.6, rounded to 128, for a trigger. A range
    // whose ends are equal has no width to divide by, so both answers are 0.
    const Case cases[] = {
        {-32768, {-32768, 32767}, -32768, 0},
        {32767, {-32768, 32767}, 32767, 255},
        {0, {-32768, 32767}, 0, 128},
        {1023, {0, 1023}, 32767, 255},
        {512, {0, 1023}, 32, 128},
        {-5, {0, 255}, -32768, 0},    // out of range: clamped
        {300, {0, 255}, 32767, 255},
        {7, {5, 5}, 0, 0},            // no range at all
    };
    // Every value goes through both functions, though an axis of a real pad is either a stick or a
    // trigger.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::stick_value(c.value, c.range), c.stick) << c.value << " on " << c.range.minimum << ".." << c.range.maximum;
        EXPECT_EQ(platform::trigger_value(c.value, c.range), c.trigger) << c.value << " on " << c.range.minimum << ".." << c.range.maximum;
    }
}

// No event device in the folder is a gamepad: a missing folder, an empty one, and files that are
// no input devices all leave every slot empty.
TEST(EvdevGamepadFolders, FoldersWithoutGamepadsGiveNoControllers) {
    TempFolder folder;
    // This name looks like an event device but belongs to a plain file, so the name alone must not
    // fill a slot.
    std::ofstream(folder.path() / "event0") << "not a device";
    std::ofstream(folder.path() / "mouse0") << "not an event device";
    for (const auto& path : {folder.path() / "missing", folder.path()}) {
        // Even the missing folder has to give an object, since the loop below uses it without
        // asking.
        auto controllers = platform::open_evdev_controllers(path);
        // The loop goes one past the last slot on purpose: a number out of range must read as
        // empty too.
        for (unsigned slot = 0; slot <= platform::kControllerSlots; ++slot) {
            EXPECT_FALSE(controllers->read_state(slot)) << path << " slot " << slot;
        }
    }
}

}  // namespace
}  // namespace corvane::test
