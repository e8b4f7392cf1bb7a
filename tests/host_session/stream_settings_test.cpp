// The client's stream settings after the handshake: each handler's stored choice and the least
// step it takes (nothing, a keyframe, a change in place, a `stream` again, or a rebuild through
// the stream switch), against a stand-in pipeline thread that answers the switch.

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/session_handlers.hpp"
#include "session_fakes.hpp"
#include "support/log_capture.hpp"
#include "ticket_desk.hpp"

namespace corvane::host {
namespace {

using testing::RecordingEncoder;
using testing::SessionWorld;
using testing::TicketDesk;

// Calls the handlers for the client's settings on a session that has been through a hello, and
// checks how much work each change causes. welcomed() makes the session, sends the hello and
// clears what it left behind; a test then calls a handler and reads the queued messages, the
// tickets taken by the TicketDesk, the world's event log and the log lines. Rebuilds are answered
// on another thread, so tests wait for the latest switch before they read tickets. The hello
// itself uses up switch number 1, so a count of 1 means no rebuild since. A ticket's text has
// "stream" or a dash in second place and "displays" or a dash in third.
constexpr const char* kRebuildAndSend = "rebuild stream -";

class StreamSettings : public ::testing::Test {
protected:
    StreamSettings() {
        world.options.name = "Desk PC";
        world.options.source = CaptureSource::Display;
        auto& monitors = *world.monitors;
        // Fixes the streamed display at 60 Hz, because the frame rate cases below depend on that
        // limit.
        monitors[0].refresh_hz = 60;
    }

    // The session after a hello that offered every setting, its queue drained and its logs
    // emptied.
    HostSession& welcomed(std::vector<std::string> features = {"displays", "quality", "hdr", "dataSaver"}) {
        // A second call in the same test replaces both the session and its desk, which lets a test
        // go on with other options or features. References to the earlier session must not be used
        // after that.
        made.emplace(world.record(runtime));
        desk.emplace(made->session);
        protocol::ClientHello hello;
        hello.device_name = "Laptop";
        // This viewport is the starting point of the tests: on the 1920 x 1080 display it gives a
        // 1280 x 720 stream.
        hello.viewport = protocol::Viewport{.width = 1280, .height = 720, .scale = 1.0, .layout = "window"};
        hello.codecs = {"hevc"};
        hello.features = std::move(features);
        hello.platform = "windows";
        handle_hello(*made->session, hello);
        (void)sent();
        desk->take();
        world.log->take();
        return *made->session;
    }

    // The tickets taken since the last look, without their numbers.
    std::vector<std::string> tickets() {
        std::vector<std::string> out;
        // The ticket's number starts at index 7, so the first space from there ends it, and the
        // text after that space is kept. With the number 12 the space is at index 9 and the result
        // starts at 10. Searching from 7 also works for numbers of any length.
        for (const auto& taken : desk->take()) out.push_back(taken.substr(taken.find(' ', 7) + 1));
        return out;
    }

    std::vector<protocol::ControlMessage> sent() {
        std::vector<protocol::ControlMessage> out;
        // Takes what is queued at this moment and never waits, so an empty result can prove that
        // nothing was sent. Items that are not messages are passed over.
        while (auto item = made->queues.control.try_recv()) {
            if (auto* message = std::get_if<ControlQueueItem::Message>(&item->item)) {
                if (auto decoded = protocol::decode_control(message->bytes)) out.push_back(std::move(*decoded));
            }
        }
        return out;
    }

    // A running stream whose encoder records its bitrates.
    std::shared_ptr<CaptureShared> give_running_stream(HostSession& session) {
        auto shared = std::make_shared<CaptureShared>();
        auto encoder = std::make_shared<RecordingEncoder>(world.log);
        const std::lock_guard lock(session.mutex);
        session.state.stream = std::make_unique<RunningStream>(RunningStream{
            .encoder = encoder,
            .capture = CaptureHandle(shared, "display", std::thread{}),
        });
        return shared;
    }

    // Sets the flag directly. Going through handle_video_paused would take a ticket and log a
    // line, and both would show up in the test's own checks.
    void pause(HostSession& session) {
        const std::lock_guard lock(session.mutex);
        session.state.video_paused = true;
    }

    // Comes first so that it is destroyed last, after the session that was made on it and the desk
    // that serves that session.
    Runtime runtime{{.name = "test-settings", .workers = 1}};
    SessionWorld world;
    std::optional<NewHostSession> made;
    std::optional<TicketDesk> desk;
};

TEST_F(StreamSettings, AViewportOfTheSameStreamSizeAsksOnlyForAKeyframe) {
    HostSession& session = welcomed();
    // Cleared first, so that finding it true afterwards can be put down to handle_viewport.
    session.keyframe_wanted->store(false);
    handle_viewport(session, protocol::Viewport{.width = 1280, .height = 720, .scale = 1.0, .layout = "fullscreen"});
    EXPECT_TRUE(session.keyframe_wanted->load());
    EXPECT_TRUE(tickets().empty());
    {
        const std::lock_guard lock(session.mutex);
        // The new viewport is stored even when the stream does not change: the layout differs here
        // while the size stays 1280 x 720.
        EXPECT_EQ(session.state.client_viewport->layout, "fullscreen");
    }

    // 1600 x 900 still fits the 1920 x 1080 display, so the stream's size really changes and a
    // rebuild is needed.
    handle_viewport(session, protocol::Viewport{.width = 1600, .height = 900, .scale = 1.0, .layout = "window"});
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    EXPECT_EQ(tickets(), (std::vector<std::string>{kRebuildAndSend}));

    // With the video paused there is no stream to rebuild. The viewport is still stored, and the
    // switch count stays at 2.
    pause(session);
    handle_viewport(session, protocol::Viewport{.width = 800, .height = 600, .scale = 1.0, .layout = "window"});
    EXPECT_EQ(session.stream_switch.latest_switch(), 2u);  // the hello's, the rebuild's: nothing more
    const std::lock_guard lock(session.mutex);
    EXPECT_EQ(session.state.client_viewport->width, 800);
}

TEST_F(StreamSettings, ARegionOfTheSameSizeChangesTheRunningCaptureInPlace) {
    HostSession& session = welcomed();
    const auto capture = give_running_stream(session);
    session.keyframe_wanted->store(false);
    // 0.8 of 1920 x 1080 is 1536 x 864. That is still larger than the 1280 x 720 viewport, so the
    // stream keeps its size and the change can be made without a rebuild.
    const protocol::Region part{.x = 0.1, .y = 0.1, .width = 0.8, .height = 0.8};

    handle_region(session, part);
    EXPECT_EQ(session.stream_switch.latest_switch(), 1u);  // no rebuild
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    const auto& stream = std::get<protocol::StreamDescription>(messages[0]);
    // The description has generation 2 while the switch count is still 1: a change in place is
    // announced to the client as a new description too.
    EXPECT_EQ(stream.generation, 2);
    ASSERT_TRUE(stream.region);
    EXPECT_DOUBLE_EQ(stream.region->width, 0.8);
    EXPECT_EQ(stream.width, 1280);
    EXPECT_TRUE(session.keyframe_wanted->load());
    {
        // The capture's region has its own mutex, separate from the session's, and is read here
        // under that one.
        const std::lock_guard lock(capture->region_mutex);
        ASSERT_TRUE(capture->region);
        EXPECT_DOUBLE_EQ(capture->region->x, 0.1);
    }

    // The same region again: nothing at all.
    handle_region(session, part);
    EXPECT_TRUE(sent().empty());

    // Half the display's width makes a narrower picture: a rebuild.
    handle_region(session, protocol::Region{.x = 0, .y = 0, .width = 0.5, .height = 1});
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    EXPECT_EQ(tickets(), (std::vector<std::string>{kRebuildAndSend}));
}

TEST_F(StreamSettings, ARegionIsIgnoredUnderTheTestPattern) {
    world.options.source = CaptureSource::TestPattern;
    HostSession& session = welcomed();
    handle_region(session, protocol::Region{.x = 0, .y = 0, .width = 0.5, .height = 0.5});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(session.stream_switch.latest_switch(), 1u);
    const std::lock_guard lock(session.mutex);
    // The region is not even stored, so it cannot come into force later.
    EXPECT_FALSE(session.state.region);
}

TEST_F(StreamSettings, PausingStopsTheStreamAndResumingRebuildsItWithItsDescription) {
    HostSession& session = welcomed();
    test::LogCapture logs;
    handle_video_paused(session, true);
    // The repeated pause must neither take a second ticket nor log a second line.
    handle_video_paused(session, true);
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    // Both later places are dashes: stopping the stream leaves no description to send. Resuming,
    // further down, sends one.
    EXPECT_EQ(tickets(), (std::vector<std::string>{"rebuild - -"}));
    handle_video_paused(session, false);
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    EXPECT_EQ(tickets(), (std::vector<std::string>{kRebuildAndSend}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO session: video paused by the client; capture and encoding stop",
                                "INFO session: video resumed by the client",
                            }));
}

TEST_F(StreamSettings, TheDataSaverRebuildsOnlyWhenItChangesAndTheStreamIsActive) {
    HostSession& session = welcomed();
    test::LogCapture logs;
    handle_data_saver(session, true);
    // Repeating the value already in force does nothing, so one ticket and one "on" line are
    // expected for both calls.
    handle_data_saver(session, true);
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    EXPECT_EQ(tickets(), (std::vector<std::string>{kRebuildAndSend}));
    pause(session);
    handle_data_saver(session, false);
    // Switching off while paused is stored and logged, but the count stays at 2: the hello's
    // switch and the one rebuild for switching on.
    EXPECT_EQ(session.stream_switch.latest_switch(), 2u);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO session: data saver on", "INFO session: data saver off"}));
}

TEST_F(StreamSettings, FrameRatesAreHeldWithin1To120AndRebuildOnlyWhenTheStreamRateChanges) {
    HostSession& session = welcomed();
    struct Case {
        std::uint32_t asked;
        std::uint32_t stored;
        bool rebuilds;  // else `stream` again
    };
    // The display shows 60 Hz and --fps is 60.
    const Case cases[] = {
        {0, 1, true}, {240, 120, true}, {90, 90, false}, {30, 30, true}, {30, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        test::LogCapture logs;
        handle_frame_rate(session, c.asked);
        // When the case caused no rebuild, the latest switch is one that has already finished, so
        // this returns without waiting for anything new.
        session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
        EXPECT_TRUE(logs.has(fmt::format("INFO session: {} frames a second asked for", c.stored)));
        {
            const std::lock_guard lock(session.mutex);
            EXPECT_EQ(session.state.asked_fps, c.stored);
        }
        EXPECT_EQ(tickets().size(), c.rebuilds ? 1u : 0u);
        // Exactly one of the two happens: a rebuild, or a direct "stream update" so that the
        // client still gets an answer.
        EXPECT_EQ(world.log->take(), c.rebuilds ? std::vector<std::string>{} : std::vector<std::string>{"stream update"});
    }
}

TEST_F(StreamSettings, AFrameRateAcrossSixtyRemakesAWindowSizedDisplayAtTheOtherRefresh) {
    world.driver = VirtualDisplayDriver{.instance_id = "ROOT\\DISPLAY\\0000", .folder = "/tmp"};
    HostSession& session = welcomed();
    {
        const std::lock_guard lock(session.mutex);
        // A 1280 x 720 virtual display with id 9 that goes back to display 1 and runs at 60 Hz,
        // set by hand as though it had been made earlier.
        session.state.window_sized_display = WindowSizedDisplay{1280, 720, 9, 1, 60};
    }
    handle_frame_rate(session, 45);
    // 45 is still served by a 60 Hz display, so nothing is remade. 90 needs the 120 Hz mode, and
    // 60 itself belongs to the lower one.
    EXPECT_FALSE(world.log->contains("virtual display 1280x720 at 120"));
    handle_frame_rate(session, 90);
    EXPECT_TRUE(world.log->contains("virtual display 1280x720 at 120"));
    // The thread's name shows that the switch was asked for on the thread that called the handler.
    // The display is made anew, so the stream has to be moved to it.
    EXPECT_TRUE(world.log->contains("switch to 9 centre=true on " + current_thread_name()));
    world.log->take();
    handle_frame_rate(session, 60);
    EXPECT_TRUE(world.log->contains("virtual display 1280x720 at 60"));
}

TEST_F(StreamSettings, HdrOnlyForAClientThatWasOfferedIt) {
    world.options.source = CaptureSource::TestPattern;
    HostSession& refused = welcomed({"displays"});
    {
        test::LogCapture logs;
        handle_hdr(refused, true);
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{"INFO session: HDR asked for by a client that was not offered it; ignored"}));
        const std::lock_guard lock(refused.mutex);
        // The refused wish is not stored, so it cannot take effect later in the session.
        EXPECT_FALSE(refused.state.hdr_asked);
    }

    HostSession& session = welcomed({"hdr"});
    test::LogCapture logs;
    // HDR was not asked for before, so the stream does not change. The client still gets its
    // "stream update", and the line is logged.
    handle_hdr(session, false);
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"stream update"}));
    handle_hdr(session, true);
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    EXPECT_EQ(tickets(), (std::vector<std::string>{kRebuildAndSend}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO session: HDR no longer asked for", "INFO session: HDR asked for"}));
}

TEST_F(StreamSettings, QualityValuesAreClampedAndAbsentScalesMeanFullResolution) {
    HostSession& session = welcomed();
    pause(session);  // stored only
    struct Case {
        std::optional<std::int64_t> bitrate;
        std::optional<double> scale;
        std::optional<std::int64_t> stored_bitrate;
        std::optional<double> stored_scale;
    };
    // Bitrates are held between 500,000 and 100,000,000, and a scale below 0.25 is raised to it. A
    // scale of 1.5 would enlarge the picture and is stored as no scale, meaning full resolution.
    // NaN is treated the same way and must not reach the size calculation, since it compares false
    // with every bound.
    const Case cases[] = {
        {100, std::nullopt, 500'000, std::nullopt},
        {1'000'000'000, std::nullopt, 100'000'000, std::nullopt},
        {std::nullopt, 0.1, std::nullopt, 0.25},
        {std::nullopt, 1.5, std::nullopt, std::nullopt},
        {std::nullopt, std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt},
        {std::nullopt, 0.5, std::nullopt, 0.5},
    };
    for (const Case& c : cases) {
        handle_quality(session, protocol::StreamQuality{.bitrate = c.bitrate, .scale = c.scale});
        const std::lock_guard lock(session.mutex);
        EXPECT_EQ(session.state.quality_bitrate, c.stored_bitrate);
        EXPECT_EQ(session.state.quality_scale, c.stored_scale);
    }
}

TEST_F(StreamSettings, QualityLogsOnlyChangesAndSaysWhyItWaits) {
    HostSession& session = welcomed();
    test::LogCapture logs;
    // Nothing was chosen before and nothing is chosen now, so no line is logged, but the client
    // still gets the stream's description.
    handle_quality(session, protocol::StreamQuality{.bitrate = std::nullopt, .scale = std::nullopt});
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"stream update"}));

    {
        const std::lock_guard lock(session.mutex);
        // Set directly, so that no rebuild or "data saver on" line mixes with the quality's own
        // effects.
        session.state.data_saver = true;
    }
    // A scale of 0.5 would normally change the size and rebuild. Under the data saver the values
    // are stored, logged as kept for later, and answered with an update.
    handle_quality(session, protocol::StreamQuality{.bitrate = 8'000'000, .scale = 0.5});
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"stream update"}));
    {
        const std::lock_guard lock(session.mutex);
        session.state.data_saver = false;
    }
    pause(session);
    handle_quality(session, protocol::StreamQuality{.bitrate = std::nullopt, .scale = std::nullopt});
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO session: quality 8000 kbps, scale 0.50 (the data saver is on: kept for later)",
                                "INFO session: quality left to the host (no stream now: kept for the next)",
                            }));
    // Still the hello's switch alone: neither the data saver case nor the paused one rebuilt the
    // stream.
    EXPECT_EQ(session.stream_switch.latest_switch(), 1u);
}

TEST_F(StreamSettings, QualityFromAClientWithoutTheFeatureIsIgnored) {
    HostSession& session = welcomed({"displays"});
    test::LogCapture logs;
    handle_quality(session, protocol::StreamQuality{.bitrate = 8'000'000, .scale = std::nullopt});
    EXPECT_TRUE(logs.has("INFO session: a quality from a client that did not say it has the feature; ignored"));
    const std::lock_guard lock(session.mutex);
    EXPECT_FALSE(session.state.quality_bitrate);
}

TEST_F(StreamSettings, ANewBitrateOfTheSameSizeGoesToTheEncoderHeldUnderARecentCut) {
    HostSession& session = welcomed();
    give_running_stream(session);
    {
        const std::lock_guard lock(session.mutex);
        // Sets up a stream cut to half its target a moment ago. The time in last_drop is what
        // makes the cut recent, and the new quality has to respect it.
        session.state.bitrate.current = 2'000'000;
        session.state.bitrate.target = 4'000'000;
        session.state.bitrate.last_drop = seconds_since_origin();
    }
    test::LogCapture logs;
    handle_quality(session, protocol::StreamQuality{.bitrate = 8'000'000, .scale = std::nullopt});
    // The target rises to 8,000,000 but the encoder stays at 2,000,000. Carrying the cut over as a
    // ratio, half of the new target, would have given 4,000,000 and raised the rate right after a
    // dropped send.
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"bitrate 2000000", "stream update"}));
    {
        const std::lock_guard lock(session.mutex);
        EXPECT_EQ(session.state.bitrate.target, 8'000'000);
        EXPECT_EQ(session.state.bitrate.current, 2'000'000);
        // The description tells the client the bitrate in force, not the one aimed for.
        EXPECT_EQ(session.state.stream_description->bitrate, 2'000'000);
    }
    // Lower than the bitrate in force: at once.
    handle_quality(session, protocol::StreamQuality{.bitrate = 1'500'000, .scale = std::nullopt});
    // Lowering cannot make the congestion worse, so 1,500,000 is applied although the cut is just
    // as recent.
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"bitrate 1500000", "stream update"}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO session: quality 8000 kbps",
                                "INFO session: the stream now aims for 2000 kbps (held under 8000 kbps by a dropped "
                                "send; it climbs there)",
                                "INFO session: quality 1500 kbps",
                                "INFO session: the stream now aims for 1500 kbps",
                            }));
    EXPECT_EQ(session.stream_switch.latest_switch(), 1u);
}

TEST_F(StreamSettings, AScaleThatChangesTheSizeRebuilds) {
    HostSession& session = welcomed();
    // Half the scale turns the 1280 x 720 picture into 640 x 360, so a new bitrate for the running
    // encoder would not be enough.
    handle_quality(session, protocol::StreamQuality{.bitrate = 3'000'000, .scale = 0.5});
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    EXPECT_EQ(tickets(), (std::vector<std::string>{kRebuildAndSend}));
    EXPECT_FALSE(world.log->contains("bitrate 3000000"));  // the encoder hears it from the rebuild
    const std::lock_guard lock(session.mutex);
    EXPECT_EQ(session.state.bitrate.target, 3'000'000);
}

TEST_F(StreamSettings, SelectingTheStreamedDisplayGivesTheKeyboardToItsFrontWindow) {
    HostSession& session = welcomed();
    handle_select_display(session, 1);
    // Display 1 is already streamed, so after the switch the keyboard goes to the front window
    // within its area, 0,0 to 1920,1080. For display 2 just the switch is expected.
    handle_select_display(session, 2);
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{
                                     "switch to 1 centre=true on " + current_thread_name(),
                                     "keyboard follows 0,0,1920,1080",
                                     "switch to 2 centre=true on " + current_thread_name(),
                                 }));
    // In this mode the client may not type, so selecting the streamed display must leave the
    // keyboard where it is.
    world.options.input = InputMode::MoveOnly;
    HostSession& moving = welcomed();
    handle_select_display(moving, 1);
    EXPECT_FALSE(world.log->contains("keyboard follows 0,0,1920,1080"));
}

TEST_F(StreamSettings, AVirtualDisplayWithoutTheDriverIsRefusedWithItsReason) {
    HostSession& session = welcomed();
    handle_virtual_display(session, true);
    const auto messages = sent();
    // One message and no more: the refusal, with a reason written for the person at the client.
    ASSERT_EQ(messages.size(), 1u);
    const auto& state = std::get<protocol::VirtualDisplayState>(messages[0]);
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(state.reason, "This PC cannot make a display of your window's size: it needs the Virtual Display Driver, "
                            "and Corvane running as the service.");
}

TEST_F(StreamSettings, AVirtualDisplayIsMadeAtTheViewportsSizeAndStreamed) {
    world.driver = VirtualDisplayDriver{.instance_id = "ROOT\\DISPLAY\\0000", .folder = "/tmp"};
    HostSession& session = welcomed();
    handle_virtual_display(session, true);
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{
                                     "virtual display 1280x720 at 60",
                                     "switch to 9 centre=true on " + current_thread_name(),
                                 }));
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<protocol::VirtualDisplayState>(messages[0]),
              (protocol::VirtualDisplayState{.enabled = true, .reason = std::nullopt}));
    {
        const std::lock_guard lock(session.mutex);
        ASSERT_TRUE(session.state.window_sized_display);
        EXPECT_EQ(session.state.window_sized_display->display_id, 9u);
        // The display that was streamed before is remembered, so there is one to go back to when
        // the virtual display is taken away.
        EXPECT_EQ(session.state.window_sized_display->return_display_id, 1u);
        // As though the switch had happened: the stream shows the virtual display.
        session.state.current_display = *world.services.set_virtual_display_size(*world.driver, 1280, 720, 60);
    }
    world.log->take();

    // A viewport of another size reshapes it in place; one of the same even size does not.
    handle_viewport(session, protocol::Viewport{.width = 1601, .height = 901, .scale = 1.0, .layout = "window"});
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"virtual display 1600x900 at 60"}));
    // The ticket also asks for the display list, because the size of a listed display has changed.
    EXPECT_EQ(tickets(), (std::vector<std::string>{"rebuild stream displays"}));
    {
        const std::lock_guard lock(session.mutex);
        // Still 1: reshaping must not record the virtual display itself as the one to go back to.
        EXPECT_EQ(session.state.window_sized_display->return_display_id, 1u);
        EXPECT_EQ(session.state.current_display.right - session.state.current_display.left, 1600);
    }
    handle_viewport(session, protocol::Viewport{.width = 1600, .height = 900, .scale = 1.0, .layout = "window"});
    // 1600 x 900 is the size the display already has after the rounding above, so the driver is
    // not asked again.
    EXPECT_TRUE(world.log->take().empty());

    handle_virtual_display(session, false);
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"drop window-sized display notify=true"}));
}

TEST_F(StreamSettings, AVirtualDisplayThatCannotBeMadeIsTakenAwayAndRefused) {
    world.driver = VirtualDisplayDriver{.instance_id = "ROOT\\DISPLAY\\0000", .folder = "/tmp"};
    world.virtual_display_works = false;
    HostSession& session = welcomed();
    test::LogCapture logs;
    handle_virtual_display(session, true);
    const auto events = world.log->take();
    // The order is part of the check: the attempt, then the session's own record of the display
    // dropped, then the virtual display turned off. The drop does not notify the client, because
    // the handler sends the refusal itself and the client must not get two messages.
    EXPECT_EQ(events[0], "virtual display 1280x720 at 60");
    EXPECT_EQ(events[1], "drop window-sized display notify=false");
    EXPECT_TRUE(events[2].starts_with("virtual display off"));
    EXPECT_TRUE(logs.has("WARN virtual display: the driver did not answer"));
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<protocol::VirtualDisplayState>(messages[0]).reason,
              "This PC could not make a display of your window's size.");
}

}  // namespace
}  // namespace corvane::host
