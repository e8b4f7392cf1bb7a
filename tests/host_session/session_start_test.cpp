/*
 * Checks what a host session begins with: its first bit rate, the display it shows, and the state
 * it holds before a client has done anything. The first two come from free functions tested with
 * tables of cases. The last two tests build a whole session through SessionWorld::record, so the
 * options, displays and driver have to be put into the world before that call. They then find the
 * same results inside the session: the chosen display sets the input rectangle, and the bit rate
 * is the one from the 60 fps case.
 */
#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "support/log_capture.hpp"
#include "session/session_start.hpp"
#include "session_fakes.hpp"

namespace corvane::host {
namespace {

using testing::SessionWorld;
using testing::test_monitor;

// The first rate is 1280 x 720 x 0.08 bits x fps: 73,728 bits per frame, so 4,423,680 at 60 fps
// and 17,694,720 at 240. The floor of 1,000,000 is applied next and the maximum last, which is why
// a maximum of 500,000 gives 500,000.
TEST(SessionStartInitialBitrate, FollowsTheFrameRateWithinTheFloorAndTheMaximum) {
    struct Case {
        const char* what;
        std::uint32_t fps;
        std::int64_t max_bitrate;
        // Tells a maximum that was asked for from the default one. The default 40,000,000 leaves
        // the ceiling at 100,000,000, while a given maximum becomes the ceiling itself.
        bool max_given;
        std::int64_t initial;
        std::int64_t ceiling;
    };
    const Case cases[] = {
        {"60 fps and the default maximum", 60, 40'000'000, false, 4'423'680, 100'000'000},
        {"10 fps gives the floor (737,280 is lower)", 10, 40'000'000, false, 1'000'000, 100'000'000},
        {"a maximum of 2,000,000 caps it and the ceiling", 60, 2'000'000, true, 2'000'000, 2'000'000},
        {"240 fps", 240, 40'000'000, false, 17'694'720, 100'000'000},
        {"a maximum below the floor wins", 60, 500'000, true, 500'000, 500'000},
    };
    for (const auto& c : cases) {
        HostOptions options;
        options.fps = c.fps;
        options.max_bitrate = c.max_bitrate;
        options.max_bitrate_given = c.max_given;
        const BitrateControl bitrate = initial_bitrate(options);
        EXPECT_EQ(bitrate.target, c.initial) << c.what;
        EXPECT_EQ(bitrate.current, c.initial) << c.what;
        EXPECT_EQ(bitrate.ceiling, c.ceiling) << c.what;
        EXPECT_EQ(bitrate.max_option, c.max_bitrate) << c.what;
        // The floor is stored unchanged even when the maximum lies below it, so target may be
        // smaller than floor, as in the last case.
        EXPECT_EQ(bitrate.floor, 1'000'000) << c.what;
        EXPECT_EQ(bitrate.bits_per_pixel, 0.08) << c.what;
        EXPECT_EQ(bitrate.base_width, 1280) << c.what;
        EXPECT_EQ(bitrate.base_height, 720) << c.what;
        EXPECT_EQ(bitrate.fps, c.fps) << c.what;
        EXPECT_FALSE(bitrate.client_request) << c.what;
        // Minus infinity makes the time since the last drop or raise infinite, so a rule that
        // waits some seconds after either does not hold back the first change.
        EXPECT_TRUE(std::isinf(bitrate.last_drop) && bitrate.last_drop < 0) << c.what;
        EXPECT_TRUE(std::isinf(bitrate.last_raise) && bitrate.last_raise < 0) << c.what;
    }
}

// The choice falls through in order: the display with the named id, the primary one, the first in
// the list, and a made-up monitor when the list is empty. Id 7 matches nothing among 1, 2 and 3,
// so it ends at the primary, 2.
TEST(SessionStartChooseDisplay, TakesTheNamedThenThePrimaryThenTheFirstThenTheStandIn) {
    const auto left = test_monitor(1, 0);
    // Placed in the middle of the lists, so that taking the primary and taking the first give
    // different ids.
    const auto primary = test_monitor(2, 1920, true);
    const auto right = test_monitor(3, 3840);
    struct Case {
        const char* what;
        std::vector<platform::Monitor> displays;
        std::optional<std::uint32_t> named;
        std::uint32_t chosen;
    };
    const Case cases[] = {
        {"the named display", {left, primary, right}, 3, 3},
        {"a named display that is missing falls to the primary", {left, primary, right}, 7, 2},
        {"nothing named: the primary", {left, primary, right}, std::nullopt, 2},
        {"no primary: the first", {left, right}, std::nullopt, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_display(c.displays, c.named).id, c.chosen) << c.what;

    const platform::Monitor none = choose_display({}, 5);
    EXPECT_EQ(none.name, "No display");
    EXPECT_EQ(none.right - none.left, 1920);
    EXPECT_EQ(none.bottom - none.top, 1080);
    EXPECT_EQ(none.left, 0);
    EXPECT_EQ(none.top, 0);
    EXPECT_EQ(none.scale, 1.0);
    EXPECT_EQ(none.refresh_hz, 60u);
    EXPECT_TRUE(none.primary);
    EXPECT_EQ(none.id, 0u);
    EXPECT_TRUE(none.device_name.empty());
    EXPECT_TRUE(none.adapter_name.empty());
    EXPECT_TRUE(is_placeholder_monitor(none));
    // Both monitors checked here are primary, so that flag cannot be what marks the placeholder.
    EXPECT_FALSE(is_placeholder_monitor(primary));
}

TEST(SessionStartNewHostSession, HoldsTheStartValues) {
    Runtime runtime({.name = "test-session", .workers = 1});
    SessionWorld world;
    world.monitors = std::vector<platform::Monitor>{test_monitor(1, 0), test_monitor(2, 1920, true)};
    world.driver = VirtualDisplayDriver{.instance_id = "ROOT\\DISPLAY\\0000", .folder = "C:\\VDD"};
    // Read before the session is made, so last_input being no earlier shows that creating the
    // session stamps it. Idle time therefore has a starting point before any input arrives.
    const auto before = Clock::now();
    NewHostSession made = world.record(runtime);
    HostSession& session = *made.session;

    EXPECT_EQ(session.runtime, &runtime);
    EXPECT_EQ(session.virtual_display_driver, world.driver);
    EXPECT_TRUE(world.log->contains("driver looked for"));
    // Raised from the beginning, so a keyframe is already wanted when the first stream comes.
    EXPECT_TRUE(session.keyframe_wanted->load());
    EXPECT_GE(session.last_input.value, before);
    EXPECT_FALSE(session.last_key_or_click.value);
    EXPECT_FALSE(session.last_pointer_move.value);
    EXPECT_FALSE(session.switch_timing.value.started);
    EXPECT_FALSE(session.pads.value);
    EXPECT_FALSE(session.put_aside_encoder.value);
    EXPECT_FALSE(session.pipeline_thread.value);
    EXPECT_FALSE(session.stream_switch.switch_pending());
    EXPECT_EQ(session.input->mode, InputMode::Inject);
    EXPECT_EQ(session.input->scroll_speed, 1.5);
    // The edges of display 2, the primary: left 1920, top 0, right 3840, bottom 1080. Input has to
    // start on the same display as current_display, or pointer positions would land on another
    // screen.
    EXPECT_EQ(session.input->state.display, (DisplayRect{1920, 0, 3840, 1080}));

    const SessionState& state = session.state;
    EXPECT_EQ(state.displays.size(), 2u);
    EXPECT_EQ(state.current_display.id, 2u);
    EXPECT_EQ(state.bitrate.current, 4'423'680);
    EXPECT_EQ(state.stream_generation, 0u);
    EXPECT_EQ(state.preview_changes, 0u);
    EXPECT_FALSE(state.stream);
    EXPECT_FALSE(state.stream_description);
    EXPECT_FALSE(state.preview_settings);
    // The flags are joined into one check, so a failure says that some flag was set but not which.
    EXPECT_FALSE(state.welcomed || state.video_paused || state.displays_offered || state.desktop_client ||
                 state.awaiting_keyframe || state.put_away || state.memory_frames || state.ended || state.covers);
    EXPECT_FALSE(state.sound_capture || state.microphone_playback || state.window_sized_display ||
                 state.pointer_sequence);
}

TEST(SessionStartNewHostSession, LooksForNoDriverWithTheTestPatternAndStandsInForMissingDisplays) {
    Runtime runtime({.name = "test-session", .workers = 1});
    SessionWorld world;
    world.options.source = CaptureSource::TestPattern;
    world.monitors = fail("the displays cannot be listed");
    // The world does have a driver to find, so an empty virtual_display_driver below can only mean
    // that nobody looked for it.
    world.driver = VirtualDisplayDriver{};
    NewHostSession made = world.record(runtime);

    EXPECT_FALSE(world.log->contains("driver looked for"));
    EXPECT_FALSE(made.session->virtual_display_driver);
    EXPECT_TRUE(made.session->state.displays.empty());
    EXPECT_EQ(made.session->state.current_display.name, "No display");
    EXPECT_EQ(made.session->input->state.display, (DisplayRect{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace corvane::host
