/*
 * Drives an input injector with relative, raw and absolute moves and checks where the pointer ends
 * up, above all when a push against a display's edge carries it onto a neighbour. Time comes from
 * a TestClock advanced by hand, so a push meets or misses its time limits exactly. Some cases use
 * a dry-run injector and read its state; others let moves reach a RecordingInput or an X server
 * and call flush before they look. After a crossing, restart_pointer_tracking must run before
 * another can happen.
 */
#include <gtest/gtest.h>

#include "desktop/pointer_motion.hpp"
#include "host/input_fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::host {
namespace {

using platform::MouseInput;
using testing::RecordingInput;
using testing::TestClock;
using namespace std::chrono_literals;

// The right and bottom bounds are exclusive: the last column of kA is 1919 and kB begins at 1920.
// The fifth value is the id that a crossing returns.
constexpr InputDisplay kA{0, 0, 1920, 1080, 1, 1.0};
constexpr InputDisplay kB{1920, 0, 3840, 1080, 2, 1.0};
constexpr InputDisplay kC{3840, 0, 5760, 1080, 3, 1.0};

// The RecordingInput is not handed back, so callers can check the injector's state but not what
// was sent.
std::shared_ptr<InputInjector> dry_run_on(const TestClock& clock, const InputDisplay& first,
                                          std::vector<InputDisplay> layout) {
    auto injector = new_input_injector(testing::make_services(std::make_shared<RecordingInput>(), clock),
                                       InputMode::DryRun, first, 1.0);
    set_input_displays(*injector, layout);
    return injector;
}

// Writes the tracked position directly, so no push builds up and no move is counted.
void place_at(InputInjector& injector, double x, double y) {
    injector.state.x = x;
    injector.state.y = y;
}

TEST(PointerMotion, CrossesBetweenTwoRandrMonitorsWhenPushedHardAgainstTheEdge) {
    testing::XDesktop desktop;
    std::string why;
    if (!desktop.start({.width = 1920, .height = 720}, why)) GTEST_SKIP() << why;
    ASSERT_TRUE(desktop.server->set_monitor("LEFT", "1280/340x720/190+0+0", why)) << why;
    ASSERT_TRUE(desktop.server->set_monitor("RIGHT", "640/170x720/190+1280+0", why)) << why;
    const InputDisplay left{0, 0, 1280, 720, 1, 1.0};
    const InputDisplay right{1280, 0, 1920, 720, 2, 1.0};
    // Warped before the injector starts, because its first tracked position comes from the real
    // pointer.
    desktop.recorder->warp_pointer(1279, 300);

    TestClock clock;
    const auto injector =
        testing::started_injector(testing::make_services(desktop.system, clock), InputMode::Inject, left, 1.0);
    set_input_displays(*injector, std::vector{left, right});
    EXPECT_EQ(injector->state.x, 1279);
    test::LogCapture log;
    // Each move asks for 1304 and is held at 1279, so its 25 points go into the push. Two make 50
    // and the pointer stays; the third makes 75 and crosses, landing at 1279 + 25 = 1304.
    EXPECT_EQ(move_pointer_by(*injector, 25, 0), std::nullopt);
    clock.advance(10ms);
    EXPECT_EQ(move_pointer_by(*injector, 25, 0), std::nullopt);
    testing::flush(*injector);
    EXPECT_EQ(desktop.recorder->pointer(), (test::XInputRecorder::Point{1279, 300}));
    clock.advance(10ms);
    EXPECT_EQ(move_pointer_by(*injector, 25, 0), std::optional<std::uint32_t>(2));
    EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{
                               "INFO corvane::input: input: the pointer was pushed through an edge onto display 2 (75 points in 20 ms)"});
    testing::flush(*injector);
    EXPECT_EQ(desktop.recorder->pointer(), (test::XInputRecorder::Point{1304, 300}));

    // On the new display the pointer moves on from where it landed, and stays on it.
    restart_pointer_tracking(*injector);
    // Long enough for a crossing to be allowed again, but no display lies further right: 1304 +
    // 1000 is held at the last column, 1919.
    clock.advance(700ms);
    EXPECT_EQ(move_pointer_by(*injector, 1000, -10), std::nullopt);
    testing::flush(*injector);
    EXPECT_EQ(desktop.recorder->pointer(), (test::XInputRecorder::Point{1919, 290}));

    // Raw moves go as given (small ones are not accelerated).
    move_pointer_raw(*injector, -3, 2);
    testing::flush(*injector);
    EXPECT_EQ(desktop.recorder->pointer(), (test::XInputRecorder::Point{1916, 292}));

    // Absolute moves are fractions of the display the pointer is on.
    move_pointer_to(*injector, 0, 65535);
    testing::flush(*injector);
    EXPECT_EQ(desktop.recorder->pointer(), (test::XInputRecorder::Point{1280, 719}));
}

TEST(PointerMotion, PushesThatDoNotCross) {
    struct Move {
        Clock::duration after;
        float dx, dy;
    };
    struct Case {
        const char* what;
        std::vector<Move> moves;
        PointerPush push;  // started and last left out of the comparison
    };
    // What counts is the part of a move that goes past the edge. In the last case -1925 from 1919
    // reaches -6, so the total is 6 + 25 + 25 = 56. In the first the older moves have dropped out,
    // which leaves the last 25. An empty push means that the move cleared it.
    const Case cases[] = {
        {"the same moves spread over 300 ms", {{0ms, 25, 0}, {150ms, 25, 0}, {150ms, 25, 0}}, {1, 0, {}, {}, 25}},
        {"a push of 59 points", {{0ms, 25, 0}, {50ms, 25, 0}, {50ms, 9, 0}}, {1, 0, {}, {}, 59}},
        {"more down than right is no push to the right", {{0ms, 25, 0}, {10ms, 30, 40}}, {}},
        {"turning back clears the push", {{0ms, 25, 0}, {10ms, -5, 0}}, {}},
        {"pushing against the left edge of the layout", {{0ms, -1925, 0}, {10ms, -25, 0}, {10ms, -25, 0}}, {-1, 0, {}, {}, 56}},
    };
    for (const auto& c : cases) {
        TestClock clock;
        const auto injector = dry_run_on(clock, kA, {kA, kB});
        place_at(*injector, 1919, 500);
        for (const auto& move : c.moves) {
            clock.advance(move.after);
            EXPECT_EQ(move_pointer_by(*injector, move.dx, move.dy), std::nullopt) << c.what;
        }
        auto push = injector->state.pointer_push;
        push.started.reset();
        push.last.reset();
        EXPECT_EQ(push, c.push) << c.what;
        EXPECT_EQ(injector->state.display, kA.rect()) << c.what;
    }
}

TEST(PointerMotion, CrossesToTheDisplayHoldingTheTargetElseTheNearestNeighbour) {
    const InputDisplay tall{0, 0, 1920, 2160, 1, 1.0};
    const InputDisplay upper{1920, 0, 3840, 1000, 2, 1.0};
    const InputDisplay lower{1920, 1200, 3840, 2160, 4, 1.0};
    const InputDisplay lower_tie{1920, 1199, 3840, 2160, 5, 1.0};
    const InputDisplay overlapping{1930, 0, 3840, 2160, 6, 1.0};  // holds the target, not touching the edge
    const InputDisplay far{2000, 0, 3840, 2160, 8, 1.0};
    const InputDisplay above{0, -1080, 1920, 0, 7, 2.0};
    struct Case {
        const char* what;
        std::vector<InputDisplay> layout;
        double x, y;
        float dx, dy;
        std::optional<std::uint32_t> crossed;
        double landed_x, landed_y;
    };
    // The target of a push to the right is x 1919 + 25 = 1944. At y 1100 upper ends at row 999,
    // 101 away, and lower begins at 1200, 100 away, so the pointer lands on lower at y 1200. At y
    // 1099 both are 100 away and the layout's order decides. The push upwards uses the scale of
    // the display being left: 0 - 25 = -25, not -50.
    const Case cases[] = {
        {"nearest by distance 100 against 101", {tall, upper, lower}, 1919, 1100, 25, 0, 4, 1944, 1200},
        {"a tie keeps the earlier display", {tall, upper, lower_tie}, 1919, 1099, 25, 0, 2, 1944, 999},
        {"a tie keeps the earlier display, either order", {tall, lower_tie, upper}, 1919, 1099, 25, 0, 5, 1944, 1199},
        {"the display holding the target comes first", {tall, lower, overlapping}, 1919, 500, 25, 0, 6, 1944, 500},
        {"no display along the edge", {tall, far}, 1919, 500, 25, 0, std::nullopt, 1919, 500},
        {"pushing up onto a display of another scale", {tall, above}, 100, 0, 0, -25, 7, 100, -25},
    };
    for (const auto& c : cases) {
        TestClock clock;
        const auto injector = dry_run_on(clock, c.layout[0], c.layout);
        place_at(*injector, c.x, c.y);
        std::optional<std::uint32_t> crossed;
        // Three moves of 25 make 75 points within 20 ms, so the crossing comes with the last one,
        // whose result is kept.
        for (int i = 0; i < 3; ++i) {
            crossed = move_pointer_by(*injector, c.dx, c.dy);
            clock.advance(10ms);
        }
        EXPECT_EQ(crossed, c.crossed) << c.what;
        EXPECT_EQ(injector->state.x, c.landed_x) << c.what;
        EXPECT_EQ(injector->state.y, c.landed_y) << c.what;
        EXPECT_EQ(injector->state.switch_pending, c.crossed.has_value()) << c.what;
    }
}

TEST(PointerMotion, NoCrossingUntilTheNewStreamRanForAWhile) {
    TestClock clock;
    const auto injector = dry_run_on(clock, kA, {kA, kB, kC});
    place_at(*injector, 1919, 500);
    const auto push_right = [&] {
        std::optional<std::uint32_t> crossed;
        for (int i = 0; i < 3; ++i) {
            clock.advance(10ms);
            // Keeps a crossing made by an earlier move, which a later empty result would otherwise
            // overwrite.
            if (auto now = move_pointer_by(*injector, 25, 0)) crossed = now;
        }
        return crossed;
    };
    EXPECT_EQ(push_right(), std::optional<std::uint32_t>(2));
    EXPECT_EQ(injector->state.x, 1944);
    place_at(*injector, 3839, 500);
    // The stream has not followed yet: pushes add up but never cross.
    clock.advance(1s);
    EXPECT_EQ(push_right(), std::nullopt);
    EXPECT_GT(injector->state.pointer_push.total, 60);
    restart_pointer_tracking(*injector);
    EXPECT_EQ(injector->state.pointer_push, PointerPush{});
    // These pushes fall 560, 570 and 580 ms after the restart, too early although they total 75.
    // The next three fall at 610 to 630 ms.
    clock.advance(550ms);
    EXPECT_EQ(push_right(), std::nullopt);
    clock.advance(20ms);  // 600 ms since the stream started
    EXPECT_EQ(push_right(), std::optional<std::uint32_t>(3));
    EXPECT_EQ(injector->state.display, kC.rect());
}

TEST(PointerMotion, RelativeMovesStartFromThePointerMovedByHand) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    const InputDisplay doubled{0, 0, 1920, 1080, 1, 2.0};
    const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, doubled, 1.0);
    struct Step {
        std::optional<platform::ScreenPoint> real;
        float dx, dy;
        std::int32_t x, y;
    };
    // The scale of 2.0 doubles each move: 960 + 10 * 2 = 980. The second step starts from the
    // tracked 980 and gives 982; the real 981 would give 983. With no real position to read, the
    // fourth goes on from the tracked 102. In the last, even a move of zero pulls the pointer back
    // onto the display.
    const Step steps[] = {
        {platform::ScreenPoint{960, 540}, 10, 5, 980, 550},
        {platform::ScreenPoint{981, 549}, 1, 0, 982, 550},  // within a pixel: the tracked one stays
        {platform::ScreenPoint{100, 100}, 1, 1, 102, 102},  // moved by hand
        {std::nullopt, -0.25f, 0, 102, 102},               // 101.5 rounds away from zero
        {platform::ScreenPoint{5000, 5000}, 0, 0, 1919, 1079},
    };
    for (const auto& step : steps) {
        system->set_cursor(step.real);
        move_pointer_by(*injector, step.dx, step.dy);
        testing::flush(*injector);
        const auto batches = system->take();
        ASSERT_EQ(batches.size(), 1u);
        const auto& move = std::get<MouseInput>(batches[0].records.at(0));
        // Positions are sent on a scale where 65535 is the last column or row, hence the divisors:
        // x 980 goes out as 33468.
        EXPECT_EQ(move.dx, static_cast<std::int32_t>(std::lround(step.x * 65535.0 / 1919)));
        EXPECT_EQ(move.dy, static_cast<std::int32_t>(std::lround(step.y * 65535.0 / 1079)));
    }
    // A move that is not finite sends nothing, unlike the move of zero above, which still sent a
    // position.
    EXPECT_EQ(move_pointer_by(*injector, std::nanf(""), 0), std::nullopt);
    EXPECT_EQ(move_pointer_by(*injector, 0, INFINITY), std::nullopt);
    testing::flush(*injector);
    EXPECT_TRUE(system->take().empty());
}

TEST(PointerMotion, AbsoluteAndRawMovesStayOnTheDisplay) {
    TestClock clock;
    const auto injector = dry_run_on(clock, kB, {kA, kB});
    // The fraction is taken of the full size and then held to the display: 65535 gives row 1080,
    // held at 1079, while 32768 / 65535 * 1080 gives 540.008, kept unrounded.
    move_pointer_to(*injector, 65535, 65535);
    EXPECT_EQ(injector->state.x, 3839);
    EXPECT_EQ(injector->state.y, 1079);
    move_pointer_to(*injector, 0, 32768);
    EXPECT_EQ(injector->state.x, 1920);
    EXPECT_NEAR(injector->state.y, 540.008, 0.001);
    move_pointer_raw(*injector, -32768, 32767);
    EXPECT_EQ(injector->state.x, 1920);
    EXPECT_EQ(injector->state.y, 1079);
    EXPECT_EQ(injector->state.moves_since_summary, 3u);
}

TEST(PointerMotion, CentringOnADisplay) {
    struct Case {
        const char* what;
        double x, y;
        bool force;
        double to_x, to_y;
        bool placed;
    };
    // The centre of kB is (1920 + 3840) / 2 = 2880 across and 540 down. 1919.6 rounds to 1920, the
    // first column of kB, so it may stay.
    const Case cases[] = {
        {"on the display and not forced: stays", 2000, 10, false, 2000, 10, false},
        {"elsewhere: the centre, the real pointer left alone", 100, 10, false, 2880, 540, false},
        {"forced: the centre, placed at once", 2000, 10, true, 2880, 540, true},
        {"rounding onto the display counts as on it", 1919.6, 10, false, 1919.6, 10, false},
    };
    for (const auto& c : cases) {
        TestClock clock;
        auto system = std::make_shared<RecordingInput>();
        const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, kA, 1.0);
        place_at(*injector, c.x, c.y);
        center_pointer_on_display(*injector, kB, c.force);
        EXPECT_EQ(injector->state.display, kB.rect()) << c.what;
        EXPECT_EQ(injector->state.x, c.to_x) << c.what;
        EXPECT_EQ(injector->state.y, c.to_y) << c.what;
        testing::flush(*injector);
        EXPECT_EQ(system->take().size(), c.placed ? 1u : 0u) << c.what;
    }
}

TEST(PointerMotion, PushText) {
    const auto start = Clock::time_point(1h);
    // Points lose their fraction. A missing last move, or one before the start, shows as 0 ms, not
    // as a negative time.
    EXPECT_EQ(fmt_push({1, 0, start, start + 42ms, 75.4}), "75 points in 42 ms");
    EXPECT_EQ(fmt_push({1, 0, start, std::nullopt, 60.5}), "60 points in 0 ms");
    EXPECT_EQ(fmt_push({1, 0, start + 5ms, start, 61}), "61 points in 0 ms");
    EXPECT_EQ(fmt_push({}), "0 points in 0 ms");
}

}  // namespace
}  // namespace corvane::host
