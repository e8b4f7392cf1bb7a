/*
 * Drives the input injector with pen states and pen samples and compares the frames that reach a
 * recording synthetic pen. A state sets range, contact, eraser and barrel, and its changes produce
 * down, up and leave-range frames; samples then move the pen within that state. The device has to
 * be made with set_pen_device first, and releasing held input destroys it. Other tests cover lost
 * and late datagrams, the periodic repeat, dry run, and a system that refuses the device or its
 * frames.
 */
#include <gtest/gtest.h>

#include "desktop/key_injection.hpp"
#include "desktop/pen_injection.hpp"
#include "host/input_fixture.hpp"
#include "support/log_capture.hpp"
#include "linux/synthetic_pen_linux.hpp"

namespace corvane::host {
namespace {

using platform::PenPointerInput;
using protocol::PenDatagram;
using protocol::PenSample;
using protocol::PenState;
using testing::RecordingInput;
using testing::TestClock;
using namespace std::chrono_literals;

constexpr std::uint32_t kHover = 0x20002;       // UPDATE | INRANGE
constexpr std::uint32_t kTouch = 0x10006;       // DOWN | INCONTACT | INRANGE
constexpr std::uint32_t kStroke = 0x20006;      // UPDATE | INCONTACT | INRANGE
constexpr std::uint32_t kLift = 0x40002;        // UP | INRANGE
constexpr std::uint32_t kLeaveRange = 0x20000;  // UPDATE

// A display of 1001 x 501 pixels at (100, 50), on a virtual screen whose corner is (-20, 10), so
// that fractions give round pixels and the frames' pixels are relative to that corner.
constexpr InputDisplay kPenDisplay{100, 50, 1101, 551, 1, 1.0};

// Sets up an injector with a recorded pen, a clock set by hand and a recorded system. The
// recording is a member initialised before the constructor's body runs, so it is in place when the
// injector is made.
struct Pen {
    explicit Pen(InputMode mode = InputMode::Inject, platform::SyntheticPenRecord start = {})
        : recording(std::move(start)) {
        system->screen = {-20, 10, 3000, 2000};
        injector = new_input_injector(testing::make_services(system, clock), mode, kPenDisplay, 1.0);
    }

    // Returns just the frames added since the last call; `seen` marks where that one stopped.
    // Calling it and ignoring the result skips the frames of a test's set-up. The record itself
    // keeps growing, so a direct read still gives every frame.
    std::vector<PenPointerInput> frames() {
        auto record = platform::read_synthetic_pen_record();
        auto frames = std::vector<PenPointerInput>(record.frames.begin() + static_cast<std::ptrdiff_t>(seen), record.frames.end());
        seen = record.frames.size();
        return frames;
    }
    // Leaving out pen_sequence is not the same as passing 0: without it the datagram says that it
    // has no history, and it is judged by its own sequence number instead. The history runs from
    // newest to oldest.
    void sample(std::uint16_t sequence, PenSample current, std::optional<std::uint16_t> pen_sequence = std::nullopt,
                std::vector<PenSample> history = {}) {
        inject_pen_sample(*injector, PenDatagram{.sequence = sequence,
                                                 .sample = current,
                                                 .has_history = pen_sequence.has_value(),
                                                 .pen_sequence = pen_sequence.value_or(0),
                                                 .history = std::move(history)});
    }

    platform::SyntheticPenRecording recording;
    TestClock clock;
    // Shared with the injector, so a test can still ask what reached the system.
    std::shared_ptr<RecordingInput> system = std::make_shared<RecordingInput>();
    std::shared_ptr<InputInjector> injector;
    std::size_t seen = 0;
};

// A frame at fraction (fx, fy) of the display: pixel (100 + fx * 1000, 50 + fy * 500), less the
// virtual screen's corner.
PenPointerInput frame(std::uint32_t pointer_flags, std::uint32_t pen_flags, double fx, double fy, std::uint32_t pressure,
                      std::uint32_t twist = 0, std::int32_t tilt_x = 0, std::int32_t tilt_y = 0) {
    // For example, (1, 1) is screen pixel (1100, 550), and less the corner (-20, 10) that is
    // (1120, 540).
    return PenPointerInput{.pointer_flags = pointer_flags,
                           .x = static_cast<std::int32_t>(100 + fx * 1000) + 20,
                           .y = static_cast<std::int32_t>(50 + fy * 500) - 10,
                           .pen_flags = pen_flags,
                           .pen_mask = 0xF,
                           .pressure = pressure,
                           .rotation = twist,
                           .tilt_x = tilt_x,
                           .tilt_y = tilt_y};
}

// The pen is in range whatever the arguments; contact alone decides between touching and hovering.
PenState state_at(std::uint16_t x, std::uint16_t y, bool contact, std::uint16_t pressure = 0) {
    return PenState{.x = x, .y = y, .pressure = pressure, .in_range = true, .contact = contact};
}

TEST(PenInjection, HoverTouchStrokeLiftAndHover) {
    Pen pen;
    ASSERT_TRUE(set_pen_device(*pen.injector, true));
    EXPECT_EQ(platform::read_synthetic_pen_record().devices_made, 1);

    EXPECT_TRUE(apply_pen_state(*pen.injector, state_at(0, 0, false)));
    // Contact begins here, so this is a DOWN frame, not an UPDATE. Pressure 32768 of 65535 becomes
    // 512 of 1024.
    EXPECT_TRUE(apply_pen_state(*pen.injector, PenState{.x = 65535, .y = 0, .pressure = 32768, .tilt_x = -5,
                                                        .tilt_y = 7, .twist = 90, .in_range = true, .contact = true}));
    pen.sample(1, PenSample{.x = 65535, .y = 65535, .pressure = 65535, .tilt_x = 3, .tilt_y = -4, .twist = 359}, 0);
    pen.sample(2, PenSample{.x = 0, .y = 65535, .pressure = 0}, 1);
    // Contact ends, so the frame is an UP at the new position. The 500 is not passed on: a pen
    // that does not touch reports pressure 0, as the hovering sample with 400 after it shows too.
    EXPECT_TRUE(apply_pen_state(*pen.injector, state_at(0, 0, false, 500)));
    pen.sample(3, PenSample{.x = 65535, .y = 0, .pressure = 400}, 2);
    EXPECT_EQ(pen.frames(), (std::vector{
                                frame(kHover, 0, 0, 0, 0),
                                frame(kTouch, 0, 1, 0, 512, 90, -5, 7),
                                frame(kStroke, 0, 1, 1, 1024, 359, 3, -4),
                                frame(kStroke, 0, 0, 1, 0),
                                frame(kLift, 0, 0, 0, 0),
                                frame(kHover, 0, 1, 0, 0),
                            }));
    // The tracked pointer follows the pen.
    EXPECT_EQ(pointer_position(*pen.injector), (platform::ScreenPoint{1100, 50}));
}

TEST(PenInjection, FramesGoInOnTheDesktopShowing) {
    // No Pen helper here, so the test needs its own recording for the injector to get a synthetic
    // device.
    const platform::SyntheticPenRecording recording;
    TestClock clock;
    auto follows = std::make_shared<testing::DesktopFollows>();
    const testing::ThreadNamed named("test-control");
    const auto injector = new_input_injector(
        testing::make_services(std::make_shared<RecordingInput>(), clock, false, {}, follows), InputMode::Inject, kPenDisplay, 1.0);
    set_pen_device(*injector, true);
    testing::flush(*injector);
    // Throws away what the set-up recorded, so that the check below sees the two pen calls alone.
    follows->take();
    apply_pen_state(*injector, state_at(0, 0, true));
    inject_pen_sample(*injector, PenDatagram{.sequence = 1, .sample = {.x = 5}, .has_history = true});
    // One entry for the state and one for the sample, both with the calling thread's name: the
    // desktop is followed on the thread that handed in the pen, for each call.
    EXPECT_EQ(follows->take(), (std::vector<std::string>{"test-control", "test-control"}));
}

TEST(PenInjection, TurningThePenOverMakesItLeaveRangeFirst) {
    Pen pen;
    set_pen_device(*pen.injector, true);
    apply_pen_state(*pen.injector, PenState{.x = 0, .y = 0, .pressure = 65535, .in_range = true, .contact = true, .barrel = true});
    // The eraser flag flips while the pen touches. The tip first leaves range at its old place (0,
    // 0) with its old pressure, and then the eraser comes down anew at (1, 0) with a DOWN frame,
    // not a stroke.
    apply_pen_state(*pen.injector, PenState{.x = 65535, .y = 0, .pressure = 65535, .in_range = true, .contact = true,
                                            .eraser = true, .barrel = true});
    // Still the eraser, so lifting it needs no leave-range frame, just an UP with the inverted
    // flag.
    apply_pen_state(*pen.injector, PenState{.x = 65535, .y = 0, .in_range = true, .eraser = true});
    // The hover frame for this sample reports pressure 0, but the state keeps the 900. Turning the
    // pen back then makes a leave-range frame from that state: 900 * 1024 / 65535 is about 14.06,
    // so 14.
    pen.sample(5, PenSample{.x = 0, .y = 0, .pressure = 900});
    apply_pen_state(*pen.injector, PenState{.x = 0, .y = 0, .in_range = true});
    EXPECT_EQ(pen.frames(), (std::vector{
                                frame(kTouch, 1, 0, 0, 1024),
                                frame(kLeaveRange, 0, 0, 0, 1024),
                                frame(kTouch, 1 | 2 | 4, 1, 0, 1024),
                                frame(kLift, 2, 1, 0, 0),
                                frame(kHover, 2, 0, 0, 0),
                                frame(kLeaveRange, 0, 0, 0, 14),  // the hovering sample's pressure
                                frame(kHover, 0, 0, 0, 0),
                            }));
}

TEST(PenInjection, LostSamplesAreReplayedFromTheHistory) {
    Pen pen;
    set_pen_device(*pen.injector, true);
    apply_pen_state(*pen.injector, PenState{.in_range = true, .contact = true, .index = 10});
    // Skips the touch frame, so the comparison below starts with the replayed samples.
    pen.frames();
    const PenSample a{.x = 0, .y = 0, .pressure = 65535};
    const PenSample b{.x = 0, .y = 65535, .pressure = 65535};
    const PenSample c{.x = 65535, .y = 65535, .pressure = 65535};
    const PenSample d{.x = 65535, .y = 0, .pressure = 65535};
    // Pen sequence 13 after 10: the two missed samples, oldest first, then the current one.
    pen.sample(40, d, 13, {c, b, a});
    // Only numbers 11 and 12 were missed, so b and c are replayed ahead of d. The oldest, a, is
    // left out although the datagram carries it.
    EXPECT_EQ(pen.frames(), (std::vector{frame(kStroke, 0, 0, 1, 1024), frame(kStroke, 0, 1, 1, 1024),
                                         frame(kStroke, 0, 1, 0, 1024)}));
    // The datagram numbers 41 and 42 are new, but the pen numbers 13 and 12 are not past the last
    // one taken. Where there is a pen sequence, it decides, and neither the sample nor its history
    // is played again.
    pen.sample(41, a, 13, {d, c, b});
    pen.sample(42, a, 12, {});
    EXPECT_TRUE(pen.frames().empty());
}

TEST(PenInjection, StaleDatagramsWithoutPenSequenceAreDroppedForASecond) {
    Pen pen;
    set_pen_device(*pen.injector, true);
    pen.sample(7, PenSample{.x = 0});  // out of range: nothing
    apply_pen_state(*pen.injector, state_at(0, 0, false));
    pen.frames();
    handle_pen_sample(*pen.injector, 10, PenSample{.x = 65535});
    pen.clock.advance(500ms);
    // Half a second after datagram 10 was taken, both an older number and the same number are
    // dropped.
    handle_pen_sample(*pen.injector, 9, PenSample{.x = 0});
    handle_pen_sample(*pen.injector, 10, PenSample{.x = 0});
    EXPECT_EQ(pen.frames().size(), 1u);
    pen.clock.advance(500ms);
    // One second has now passed since datagram 10, so even the lower number 9 is taken, and 10
    // counts as newer after it. The dropped datagrams did not restart the wait, or only half a
    // second would have passed.
    handle_pen_sample(*pen.injector, 9, PenSample{.x = 0, .y = 65535});
    handle_pen_sample(*pen.injector, 10, PenSample{.x = 65535, .y = 65535});
    EXPECT_EQ(pen.frames(), (std::vector{frame(kHover, 0, 0, 1, 0), frame(kHover, 0, 1, 1, 0)}));

    // Leaving range forgets the last datagram: the next one is taken whatever its number.
    apply_pen_state(*pen.injector, PenState{});
    apply_pen_state(*pen.injector, state_at(0, 0, false));
    pen.frames();
    // The clock has not moved since datagram 10 was taken, so leaving range is what lets number 3
    // in.
    handle_pen_sample(*pen.injector, 3, PenSample{.x = 65535});
    EXPECT_EQ(pen.frames().size(), 1u);
}

TEST(PenInjection, TheStateRepeatsWhileInRange) {
    Pen pen;
    set_pen_device(*pen.injector, true);
    // No pen is in range yet, so there is nothing to repeat.
    repeat_pen_state(*pen.injector);
    apply_pen_state(*pen.injector, PenState{.x = 65535, .pressure = 65535, .twist = 45, .in_range = true,
                                            .contact = true, .eraser = true, .barrel = true});
    pen.frames();
    // The repeat of a touching pen is an UPDATE with the same flags, pressure and twist. Sending
    // DOWN again would begin a second contact.
    repeat_pen_state(*pen.injector);
    apply_pen_state(*pen.injector, PenState{.x = 0, .pressure = 700, .in_range = true, .eraser = true});
    pen.frames();
    repeat_pen_state(*pen.injector);
    apply_pen_state(*pen.injector, PenState{});
    pen.frames();
    repeat_pen_state(*pen.injector);
    // Reads the whole record, including what frames() has already stepped over: touch, repeat,
    // lift, repeat, leave range. A count of five shows that the repeats before the first state and
    // after the last one added nothing.
    const auto frames = platform::read_synthetic_pen_record().frames;
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1], frame(kStroke, 1 | 2 | 4, 1, 0, 1024, 45));
    EXPECT_EQ(frames[3], frame(kHover, 2, 0, 0, 0));
}

TEST(PenInjection, TheSessionsEndTakesThePenOutOfRangeAndDestroysTheDevice) {
    Pen pen;
    set_pen_device(*pen.injector, true);
    apply_pen_state(*pen.injector, PenState{.x = 65535, .y = 65535, .pressure = 100, .in_range = true, .contact = true});
    pen.frames();
    release_held_input(*pen.injector);
    // One leave-range frame at the last position ends the contact, with no UP before it. Its
    // pressure is 100 * 1024 / 65535, about 1.56, rounded to 2.
    EXPECT_EQ(pen.frames(), std::vector{frame(kLeaveRange, 0, 1, 1, 2)});
    EXPECT_EQ(platform::read_synthetic_pen_record().devices_destroyed, 1);
    EXPECT_FALSE(pen.injector->pen);
    // With the device gone, a new state is refused and does not bring it back.
    EXPECT_FALSE(apply_pen_state(*pen.injector, state_at(0, 0, true)));
}

TEST(PenInjection, DryRunMovesThePointerAndLogsWithoutADevice) {
    Pen pen(InputMode::DryRun);
    test::LogCapture log;
    // Dry run reports success without making a device, so the calls that follow take the same path
    // as for a real pen.
    ASSERT_TRUE(set_pen_device(*pen.injector, true));
    apply_pen_state(*pen.injector, PenState{.x = 0, .y = 0, .in_range = true, .contact = true, .barrel = true});
    pen.sample(1, PenSample{.x = 65535, .y = 65535, .pressure = 10}, 0);
    // The eraser appears, so two frames are logged: the tip leaving range where the last sample
    // put it, with pressure 10, and then the eraser hovering at the state's own position. The log
    // gives screen pixels and the raw pressure, not the values scaled for the device.
    apply_pen_state(*pen.injector, PenState{.in_range = true, .eraser = true});
    apply_pen_state(*pen.injector, PenState{});
    EXPECT_EQ(platform::read_synthetic_pen_record().devices_made, 0);
    // Each change once at info level, and each frame the pen would have made at debug level.
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                               "INFO corvane::input: input (dry-run, not injected): pen down, barrel button",
                               "DEBUG corvane::input: input (dry-run, not injected): pen frame at 100,50, pressure 0 "
                               "of 65535, in contact",
                               "DEBUG corvane::input: input (dry-run, not injected): pen frame at 1100,550, pressure "
                               "10 of 65535, in contact",
                               "INFO corvane::input: input (dry-run, not injected): pen over, eraser",
                               "DEBUG corvane::input: input (dry-run, not injected): pen frame at 1100,550, pressure "
                               "10 of 65535",
                               "DEBUG corvane::input: input (dry-run, not injected): pen frame at 100,50, pressure 0 "
                               "of 65535",
                               "INFO corvane::input: input (dry-run, not injected): pen gone",
                               "DEBUG corvane::input: input (dry-run, not injected): pen frame at 100,50, pressure 0 "
                               "of 65535",
                           }));
    // Three states and one sample went in, but the count of moves rises by just one.
    EXPECT_EQ(pen.injector->state.moves_since_summary, 1u);
    EXPECT_EQ(pointer_position(*pen.injector), (platform::ScreenPoint{100, 50}));
    // Work still queued has to finish first, or the empty record below would prove nothing.
    testing::flush(*pen.injector);
    EXPECT_TRUE(pen.system->take().empty());
}

TEST(PenInjection, NoPenInMoveOnlyOrWithoutADevice) {
    {
        // The inner block ends this recording before the next Pen starts its own.
        Pen pen(InputMode::MoveOnly);
        EXPECT_FALSE(set_pen_device(*pen.injector, true));
        EXPECT_FALSE(apply_pen_state(*pen.injector, state_at(0, 0, true)));
    }
    Pen pen(InputMode::Inject, {.refuse_devices = true});
    test::LogCapture log;
    EXPECT_FALSE(set_pen_device(*pen.injector, true));
    EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{
                               "INFO corvane::input: pen: uinput gave no pen to inject with (no synthetic pen device on "
                               "this system), so a client's pen stays a pointer"});
    pen.sample(1, PenSample{.x = 65535});
    // The sample moved nothing: the pointer is still at the middle of the display, (600, 300), and
    // not at its right edge.
    EXPECT_EQ(pointer_position(*pen.injector), (platform::ScreenPoint{600, 300}));
}

TEST(PenInjection, FramesTheSystemRefusesAreSkipped) {
    Pen pen(InputMode::Inject, {.refuse_frames = true});
    set_pen_device(*pen.injector, true);
    test::LogCapture log;
    // The refusal is logged at debug level and goes no further. It names the screen pixel (1100,
    // 50), not the corner-relative one of the frame.
    apply_pen_state(*pen.injector, state_at(65535, 0, true));
    EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{"DEBUG corvane::input: pen: uinput did not take the pen at 1100,50: "
                                                    "the pen frame was refused"});
}

TEST(PenInjection, PressureInThousandTwentyFourths) {
    const platform::SyntheticPenRecording recording;
    auto device = platform::create_synthetic_pen();
    ASSERT_TRUE(device);
    // Scaling rounds to the nearest step and does not cut off: 32767 gives 511.99 and so 512, 32
    // gives just over 0.5 and so 1, and 31 gives 0.48 and so 0. Full pressure lands exactly on
    // 1024.
    for (const std::uint16_t pressure : {65535, 32768, 32767, 32, 31, 0}) {
        ASSERT_TRUE(inject_pen_frame(**device, PenFrame{.pressure = pressure}, {5, 6}, {1, 2, 10, 10}));
    }
    std::vector<std::uint32_t> pressures;
    for (const auto& frame : platform::read_synthetic_pen_record().frames) pressures.push_back(frame.pressure);
    EXPECT_EQ(pressures, (std::vector<std::uint32_t>{1024, 512, 512, 1, 0, 0}));
    // The point (5, 6) less the screen's corner (1, 2) is (4, 4).
    EXPECT_EQ(platform::read_synthetic_pen_record().frames[0].x, 4);
    EXPECT_EQ(platform::read_synthetic_pen_record().frames[0].y, 4);
}

}  // namespace
}  // namespace corvane::host
