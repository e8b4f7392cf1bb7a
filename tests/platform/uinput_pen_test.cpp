// The pen as a virtual tablet: the events each frame becomes, read by a recording sink as the
// kernel's device would take them, and the absence of a device where /dev/uinput cannot be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include "linux/synthetic_pen_linux.hpp"
#include "linux/uinput_pen.hpp"

namespace corvane::platform {
namespace {

using Events = std::vector<EvdevEvent>;

// Marks pressure, rotation and both tilts as given in a frame.
constexpr std::uint32_t kAll = PenPointerInput::kMaskPressure | PenPointerInput::kMaskRotation |
                               PenPointerInput::kMaskTiltX | PenPointerInput::kMaskTiltY;

// Sets neither pressure nor rotation although the mask names them, so a hovering pen is expected
// to report 0 for both.
PenPointerInput hover(std::int32_t x, std::int32_t y, std::uint32_t pen_flags = 0) {
    return {.pointer_flags = 0x20002, .x = x, .y = y, .pen_flags = pen_flags, .pen_mask = kAll, .tilt_x = 10, .tilt_y = -5};
}

// Unlike hover, its pointer flags include the 0x4 bit, and it carries a pressure and a rotation of
// 30.
PenPointerInput touch(std::int32_t x, std::int32_t y, std::uint32_t pressure, std::uint32_t pen_flags = 0) {
    return {.pointer_flags = 0x10006, .x = x, .y = y, .pen_flags = pen_flags, .pen_mask = kAll, .pressure = pressure,
            .rotation = 30, .tilt_x = 10, .tilt_y = -5};
}

// Lacks the 0x2 bit that the flags of hover and touch share, and carries no position: the tool in
// use leaves range.
PenPointerInput gone() { return {.pointer_flags = 0x20000}; }

// Copies each write into the caller's vector, which must outlive the pen, since the pen owns the
// sink and the sink holds only a reference.
class RecordingSink final : public EvdevSink {
public:
    explicit RecordingSink(std::vector<Events>& reports) : reports_(reports) {}
    Status write(std::span<const EvdevEvent> events) override {
        reports_.emplace_back(events.begin(), events.end());
        return {};
    }

private:
    std::vector<Events>& reports_;
};

EvdevEvent abs(std::uint16_t code, std::int32_t value) { return {EV_ABS, code, value}; }
EvdevEvent key(std::uint16_t code, bool down) { return {EV_KEY, code, down ? 1 : 0}; }
// Closes every report; the test below also uses it to find where one report ends and the next
// begins.
constexpr EvdevEvent kReport{EV_SYN, SYN_REPORT, 0};

// One pen takes all the frames in turn, so each case starts from the tool, touch and button state
// the one before left behind. That is why turning the pen over must first release the touch and
// the barrel button. Position, pressure, tilt and rotation are expected in full while a tool is in
// range, whereas keys appear only when they change.
TEST(PenTablet, EachFrameBecomesTheTabletsReport) {
    std::vector<Events> reports;
    // The size bounds the positions: x 5000 becomes 1919 and y -3 becomes 0.
    const auto pen = make_tablet_pen(std::make_unique<RecordingSink>(reports), 1920, 1080);
    struct Case {
        const char* shows;
        PenPointerInput frame;
        std::vector<Events> reports;
    };
    const std::vector<Case> cases = {
        {"a pen comes into range: position, no pressure, tilt, then the pen tool",
         hover(100, 200),
         {{abs(ABS_X, 100), abs(ABS_Y, 200), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 10), abs(ABS_TILT_Y, -5),
           abs(ABS_Z, 0), key(BTN_TOOL_PEN, true), kReport}}},
        {"the tip touches with its pressure and rotation",
         touch(101, 201, 512),
         {{abs(ABS_X, 101), abs(ABS_Y, 201), abs(ABS_PRESSURE, 512), abs(ABS_TILT_X, 10), abs(ABS_TILT_Y, -5),
           abs(ABS_Z, 30), key(BTN_TOUCH, true), kReport}}},
        {"the barrel button goes down while drawing; pixels off the screen stay on its edge",
         touch(5000, -3, 1024, 0x1),
         {{abs(ABS_X, 1919), abs(ABS_Y, 0), abs(ABS_PRESSURE, 1024), abs(ABS_TILT_X, 10), abs(ABS_TILT_Y, -5),
           abs(ABS_Z, 30), key(BTN_STYLUS, true), kReport}}},
        {"turned over, the pen leaves in a report of its own and the eraser comes in",
         hover(10, 20, 0x2),
         {{key(BTN_TOUCH, false), key(BTN_STYLUS, false), abs(ABS_PRESSURE, 0), key(BTN_TOOL_PEN, false), kReport},
          {abs(ABS_X, 10), abs(ABS_Y, 20), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 10), abs(ABS_TILT_Y, -5),
           abs(ABS_Z, 0), key(BTN_TOOL_RUBBER, true), kReport}}},
        {"the eraser leaves range", gone(), {{abs(ABS_PRESSURE, 0), key(BTN_TOOL_RUBBER, false), kReport}}},
        {"a pen out of range stays silent", gone(), {}},
    };
    for (const auto& c : cases) {
        reports.clear();
        ASSERT_TRUE(pen->inject(c.frame)) << c.shows;
        // A tool that changes is two reports through one write: split them where the kernel would.
        std::vector<Events> split;
        for (const auto& written : reports) {
            Events one;
            for (const auto& event : written) {
                one.push_back(event);
                // The exchange hands over the finished report and leaves `one` empty for the next.
                // A write of the pen's leaving and the eraser's arrival thus yields two entries.
                if (event == kReport) split.push_back(std::exchange(one, {}));
            }
        }
        EXPECT_EQ(split, c.reports) << c.shows;
    }
}

TEST(PenTablet, TheDeviceSpansTheVirtualScreenInPixels) {
    // An axis maximum is the last valid value, not the count: 3840 pixels run from 0 to 3839.
    const auto tablet = pen_tablet_description(3840, 1080);
    EXPECT_TRUE(tablet.direct);
    // Stops the test before the indexing below could run past the end.
    ASSERT_GE(tablet.axes.size(), 2u);
    EXPECT_EQ(tablet.axes[0].code, ABS_X);
    EXPECT_EQ(tablet.axes[0].maximum, 3839);
    EXPECT_EQ(tablet.axes[1].code, ABS_Y);
    EXPECT_EQ(tablet.axes[1].maximum, 1079);
}

// Without /dev/uinput there is no pen device: the host then does not grant the pen. A test's
// recorded pens end with its recording, and leave no pen behind for the tests after it.
TEST(PenTablet, WithoutUinputNoPenIsMade) {
    // Where the device opens, making a pen would not fail, so there is nothing to check and the
    // test is skipped.
    const int probe = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (probe != -1) {
        ::close(probe);
        GTEST_SKIP() << "this machine can make input devices";
    }
    {
        // While this object lives, a pen can be made without the device. The block ends it before
        // the second attempt, which must then meet the real absence of uinput.
        const SyntheticPenRecording recording;
        EXPECT_TRUE(create_synthetic_pen());
    }
    const auto pen = create_synthetic_pen();
    ASSERT_FALSE(pen);
    EXPECT_EQ(pen.error().message(), "no virtual pen tablet") << pen.error().chain_text();
}

}  // namespace
}  // namespace corvane::platform
