/*
 * Exercises a session's change of the streamed display at two levels. The first tests call the
 * switching and list functions with no pipeline running, then read what they left behind: the
 * pending switch request, the control queue, the log and the session's state. The later ones run a
 * real pipeline over displays of an X server, ask for a switch and wait on its ticket before they
 * look at the description, the frames and the timing. The session is shared with the pipeline, so
 * its state is read and changed under its mutexes, in short scopes where more calls follow.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session/display_switch.hpp"
#include "session/session_datagrams.hpp"
#include "stream_fixture.hpp"
#include "support/display_fixture.hpp"
#include "support/fake_hevc_encoder.hpp"

namespace corvane::host {
namespace {

using testing::lines_containing;
using testing::messages_of;
using testing::SessionWorld;
using testing::StreamSession;
using testing::test_monitor;

// The bits of the one request a test's switch made (no pipeline runs).
SwitchTicket asked(HostSession& session) {
    // The test takes the request in the pipeline's place, and may do so only after a switch was
    // asked for. A request of another kind comes back as a default ticket, which the caller's
    // comparison then reports.
    const SwitchRequest request = session.stream_switch.wait_switch_request();
    const auto* ticket = std::get_if<SwitchTicket>(&request);
    return ticket ? *ticket : SwitchTicket{};
}

class SwitchDisplay : public ::testing::Test {
protected:
    // The record made from this world streams display 1 at first. The member can also hold a
    // failure instead of a list, which the list test uses.
    SwitchDisplay() { world_.monitors = std::vector<platform::Monitor>{test_monitor(1, 0, true), test_monitor(2, 1920)}; }

    test::LogCapture log_;
    SessionWorld world_;
    Runtime runtime_;
};

TEST_F(SwitchDisplay, TheDisplayAlreadyStreamedOrAMissingOneGetsTheListAlone) {
    auto made = world_.record(runtime_);
    HostSession& session = *made.session;

    // Even a switch that changes nothing gets a ticket and a request, because the client still
    // waits for an answer: the list.
    const std::uint64_t same = switch_display(session, 1, true, "");
    EXPECT_EQ(asked(session), (SwitchTicket{.ticket = same, .rebuild = false, .send_stream = false, .send_displays = true}));
    EXPECT_EQ(lines_containing(log_, "switching"), 0u);

    const std::uint64_t missing = switch_display(session, 7, true, "");
    // Same bits as for the display already streamed. The difference is the warning, and the
    // streamed display stays 1.
    EXPECT_EQ(asked(session),
              (SwitchTicket{.ticket = missing, .rebuild = false, .send_stream = false, .send_displays = true}));
    EXPECT_EQ(lines_containing(log_, "WARN session: the client asked for display 7, which is not there"), 1u);
    const std::lock_guard lock(session.mutex);
    EXPECT_EQ(session.state.current_display.id, 1u);
}

TEST_F(SwitchDisplay, ANewDisplayIsFoundAfreshAndTheSwitchIsTimed) {
    auto made = world_.record(runtime_);
    HostSession& session = *made.session;
    // The session's copy still holds two displays, so display 3 can be found only by listing again
    // during the switch.
    world_.monitors->push_back(test_monitor(3, 3840));  // came after the session's list

    // Two switches are asked for before anyone takes a request. They fold into one that carries
    // the later ticket, so one build serves both.
    const std::uint64_t first = switch_display(session, 2, false, ", following the pointer");
    const std::uint64_t ticket = switch_display(session, 3, true, "");
    EXPECT_EQ(asked(session), (SwitchTicket{.ticket = ticket, .rebuild = true, .send_stream = true, .send_displays = true}));
    EXPECT_LT(first, ticket);
    // The reason is put right behind the display's name, so it brings its own comma; an empty one
    // adds nothing.
    EXPECT_EQ(lines_containing(log_, "INFO session: switching to display 2 (DISPLAY2), following the pointer"), 1u);
    EXPECT_EQ(lines_containing(log_, "INFO session: switching to display 3 (DISPLAY3)"), 1u);
    {
        const std::lock_guard lock(session.mutex);
        EXPECT_EQ(session.state.current_display.id, 3u);
    }
    // The second switch's timing replaced the first's.
    const std::lock_guard lock(session.switch_timing.mutex);
    EXPECT_TRUE(session.switch_timing.value.started);
    EXPECT_EQ(session.switch_timing.value.display, 3u);
    // No pointer moves and no first frame: the timing starts from nothing and does not carry over
    // values of the switch to display 2.
    EXPECT_EQ(session.switch_timing.value.moves, 0u);
    EXPECT_FALSE(session.switch_timing.value.first_frame);
}

TEST_F(SwitchDisplay, WhilePausedTheDisplayChangesAndTheRegionGoesWithoutARebuild) {
    auto made = world_.record(runtime_);
    HostSession& session = *made.session;
    {
        const std::lock_guard lock(session.mutex);
        session.state.video_paused = true;
        // The right half of display 1. It describes a part of the old display, so the switch must
        // clear it even though nothing is rebuilt.
        session.state.region = protocol::Region{.x = 0.5, .y = 0, .width = 0.5, .height = 1};
    }
    const std::uint64_t ticket = switch_display(session, 2, true, "");
    // With the video paused there is no stream to build or describe, so just the list goes out.
    EXPECT_EQ(asked(session), (SwitchTicket{.ticket = ticket, .rebuild = false, .send_stream = false, .send_displays = true}));
    const std::lock_guard lock(session.mutex);
    EXPECT_EQ(session.state.current_display.id, 2u);
    EXPECT_FALSE(session.state.region);
    const std::lock_guard timing_lock(session.switch_timing.mutex);
    // A timing ends with the first frame of the new display. None is due while paused, so none is
    // started.
    EXPECT_FALSE(session.switch_timing.value.started);
}

// Empties the queue, so each call returns just the lists sent since the call before. Other control
// messages are taken out and dropped; an item that is not a message makes `std::get` throw and
// fails the test.
std::vector<protocol::DisplayList> lists_sent(Receiver<ControlQueueItem>& queue) {
    std::vector<protocol::DisplayList> lists;
    while (auto item = queue.try_recv()) {
        const auto& message = std::get<ControlQueueItem::Message>(item->item);
        auto decoded = protocol::decode_control(std::span<const std::uint8_t>(message.bytes));
        if (decoded && std::holds_alternative<protocol::DisplayList>(*decoded)) {
            lists.push_back(std::get<protocol::DisplayList>(*decoded));
        }
    }
    return lists;
}

TEST_F(SwitchDisplay, TheListGoesOutWhenAskedOrWhenItOrTheStreamedDisplayChanged) {
    auto made = world_.record(runtime_);
    HostSession& session = *made.session;

    // Without "displays" granted, only the session's copy changes.
    world_.monitors->push_back(test_monitor(3, 3840));
    // True asks for the list whether or not it changed, yet nothing is sent to a client that was
    // not granted displays.
    send_display_list(session, true);
    EXPECT_TRUE(lists_sent(made.queues.control).empty());
    {
        const std::lock_guard lock(session.mutex);
        EXPECT_EQ(session.state.displays.size(), 3u);
        session.state.displays_offered = true;
        // Naming display 3 here is what makes it virtual in the list below; the monitor itself is
        // like the other two.
        session.state.window_sized_display = WindowSizedDisplay{.width = 1920, .height = 1080, .display_id = 3};
    }

    // Sent without being asked for: the client has had no list so far.
    send_display_list(session, false);
    auto sent = lists_sent(made.queues.control);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].current, 1u);
    const std::vector<protocol::DisplayInfo> expected = {
        {.id = 1, .name = "DISPLAY1", .x = 0, .y = 0, .width = 1920, .height = 1080, .primary = true, .is_virtual = false},
        {.id = 2, .name = "DISPLAY2", .x = 1920, .y = 0, .width = 1920, .height = 1080, .primary = false, .is_virtual = false},
        {.id = 3, .name = "DISPLAY3", .x = 3840, .y = 0, .width = 1920, .height = 1080, .primary = false, .is_virtual = true},
    };
    EXPECT_EQ(sent[0].displays, expected);

    send_display_list(session, false);  // nothing changed
    EXPECT_TRUE(lists_sent(made.queues.control).empty());
    send_display_list(session, true);  // asked for
    EXPECT_EQ(lists_sent(made.queues.control).size(), 1u);

    (*world_.monitors)[1].scale = 1.5;  // a scale alone moves x, y, width and height
    send_display_list(session, false);
    sent = lists_sent(made.queues.control);
    ASSERT_EQ(sent.size(), 1u);
    // Positions and sizes are sent divided by the display's scale: 1920 / 1.5 = 1280, for the left
    // edge as for the width.
    EXPECT_EQ(sent[0].displays[1].x, 1280.0);
    EXPECT_EQ(sent[0].displays[1].width, 1280.0);

    {
        const std::lock_guard lock(session.mutex);
        // The displays stay the same; the change of the streamed one alone makes the list due,
        // since the message carries it as `current`.
        session.state.current_display = test_monitor(2, 1920);
    }
    send_display_list(session, false);
    sent = lists_sent(made.queues.control);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].current, 2u);

    // A failed listing sends nothing, even when asked for, and leaves the three displays known
    // before in place rather than an empty list.
    world_.monitors = fail("the displays cannot be listed");
    send_display_list(session, true);
    EXPECT_TRUE(lists_sent(made.queues.control).empty());
    const std::lock_guard lock(session.mutex);
    EXPECT_EQ(session.state.displays.size(), 3u);
}

TEST_F(SwitchDisplay, DroppingWithoutAWindowSizedDisplayOnlyAnswersTheClient) {
    // A driver is present, so what keeps it from being called is that the session has no
    // window-sized display to drop.
    world_.driver = VirtualDisplayDriver{.instance_id = "ROOT\\DISPLAY\\0000", .folder = "vdd"};
    auto made = world_.record(runtime_);
    HostSession& session = *made.session;
    drop_window_sized_display(session, true);
    // The entry looked for ends with the calling thread's name, here the test's own.
    EXPECT_FALSE(world_.log->contains("virtual display off on " + current_thread_name()));
    EXPECT_EQ(lines_containing(log_, "virtual display"), 0u);
    auto item = made.queues.control.try_recv();
    ASSERT_TRUE(item);
    auto decoded = protocol::decode_control(
        std::span<const std::uint8_t>(std::get<ControlQueueItem::Message>(item->item).bytes));
    ASSERT_TRUE(decoded);
    // The client asked, so it is told the state even though nothing was there to turn off.
    EXPECT_EQ(std::get<protocol::VirtualDisplayState>(*decoded), (protocol::VirtualDisplayState{.enabled = false}));
}

// Real displays on the test's X server, captured and encoded by libx265.
class DisplayPipeline : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        // A skip in the base class returns from the base's function only, so it has to be checked
        // here before the X server is used.
        if (IsSkipped()) return;
        carve_three();
        // Replaces the world's made-up list by the real one. The sessions are made in the test
        // bodies, after the screen was carved, and so find all three displays.
        world_.services.list_monitors = [] { return platform::list_monitors(); };
    }

    test::LogCapture log_;
    SessionWorld world_;
};

TEST_F(DisplayPipeline, ASwitchStreamsTheOtherDisplayAndIsTimed) {
    StreamSession stream(world_);
    stream.want_video(320, 180);
    platform::Monitor other;
    {
        const std::lock_guard lock(stream.session->mutex);
        stream.session->state.displays_offered = true;
        const auto& state = stream.session->state;
        ASSERT_EQ(state.displays.size(), 3u);
        for (const auto& monitor : state.displays) {
            // Picks by size, so that the desktop size of 1280x720 can be checked after the switch.
            if (monitor.id != state.current_display.id && monitor.right - monitor.left == 1280 &&
                monitor.bottom - monitor.top == 720) {
                other = monitor;
            }
        }
    }
    // Id 0 stands for no match, as `other` starts out without an id.
    ASSERT_NE(other.id, 0u);
    stream.start_pipeline();
    // The first build, generation 1. Waiting for its keyframe below makes sure the stream runs
    // before the switch is asked for.
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD));
    ASSERT_TRUE(stream.description());
    EXPECT_EQ(stream.description()->source, "display");
    ASSERT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 1 && frame.second.keyframe; }));
    // Throws away the messages of the first build, so that the counts further down belong to the
    // switch alone.
    stream.messages();

    const std::uint64_t ticket = switch_display(*stream.session, other.id, true, ", following the window in use");
    // Returns when the pipeline has dealt with this ticket, true if the build succeeded; the
    // description and the timing are complete from here on.
    ASSERT_TRUE(stream.session->stream_switch.wait_switch_done(ticket));
    EXPECT_EQ(lines_containing(log_, fmt::format("INFO session: switching to display {} ({}), following the window in use",
                                                 other.id, other.name)),
              1u);
    EXPECT_EQ(lines_containing(log_, fmt::format("(display {} {}) at 320x180 px", other.id, other.name)), 1u);

    const auto description = stream.description();
    ASSERT_TRUE(description);
    // One higher than the first build: the switch caused exactly one rebuild.
    EXPECT_EQ(description->generation, 2);
    EXPECT_EQ(description->desktop_width, 1280.0);
    EXPECT_EQ(description->desktop_height, 720.0);
    const auto messages = stream.messages();
    const auto streams = messages_of<protocol::StreamDescription>(messages);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0], *description);
    const auto lists = messages_of<protocol::DisplayList>(messages);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].current, other.id);
    // Frames carry the generation they belong to. The new one has to open with a keyframe, because
    // a decoder cannot start from a frame that refers to earlier ones.
    ASSERT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 2 && frame.second.keyframe; }));

    // The build filled the timing and marked the stream ready; the video sender's line follows.
    DisplaySwitchTiming timing;
    {
        // Copied under the lock, so that the checks and the text below work on one consistent
        // state.
        const std::lock_guard lock(stream.session->switch_timing.mutex);
        timing = stream.session->switch_timing.value;
    }
    ASSERT_TRUE(timing.started);
    ASSERT_TRUE(timing.first_frame);
    EXPECT_EQ(timing.display, other.id);
    EXPECT_GT(timing.steps[5], 0.0);  // the capture's start
    const std::string line = switch_timing_text(timing, *timing.first_frame);
    // `rfind` with position 0 matches at the start only, so this tests for a prefix without
    // searching the whole line.
    EXPECT_EQ(line.rfind(fmt::format("session: switch to display {} took ", other.id), 0), 0u) << line;
    EXPECT_NE(line.find("no pointer moves meanwhile"), std::string::npos) << line;
}

TEST_F(DisplayPipeline, AFailedBuildLeavesNoSwitchTiming) {
    StreamSession stream(world_);
    stream.start_pipeline();
    const std::uint32_t current = [&] {
        const std::lock_guard lock(stream.session->mutex);
        return stream.session->state.current_display.id;
    }();
    // Any display but the streamed one will do; the loop ends up with the last such one.
    std::uint32_t other = 0;
    const auto monitors = platform::list_monitors().value();
    for (const auto& monitor : monitors) {
        if (monitor.id != current) other = monitor.id;
    }
    // No viewport and no video wanted: the rebuild builds nothing.
    const std::uint64_t ticket = switch_display(*stream.session, other, true, "");
    // The ticket is finished even when nothing was built, so the caller is not left waiting; false
    // tells it that the switch gave no stream.
    EXPECT_FALSE(stream.session->stream_switch.wait_switch_done(ticket));
    const std::lock_guard lock(stream.session->switch_timing.mutex);
    // The switch had started a timing. Left in place, it would be closed by the first frame of
    // some later build and report a wrong duration.
    EXPECT_FALSE(stream.session->switch_timing.value.started);
}

// LEFT and MID on one graphics adapter, RIGHT on another, each with an encoder that takes frames
// on the card.
class TwoAdapterPipeline : public DisplayPipeline {
protected:
    void SetUp() override {
        DisplayPipeline::SetUp();
        // The parent's early return does not end this function, so the skip is checked once more.
        if (IsSkipped()) return;
        // RIGHT is tied to the adapter at index 1, with the LUID (1, 7). The displays not named
        // here fall to index 0, with the LUID (0, 4660).
        write_settings(R"({"adapters": [{"name": "Radeon RX 7600", "luid": {"high": 0, "low": 4660}},
                                         {"name": "Intel UHD 770", "luid": {"high": 1, "low": 7}}],
                           "displays": {"RIGHT": {"adapter": 1}}})");
        auto encoders = std::make_shared<test::FakeHevcEncoders>();
        encoders->add_adapter(test::FakeEncoderSpec{});
        encoders->add_system_software();
        world_.services.hevc_encoders = encoders;
        const auto monitors = platform::list_monitors().value();
        for (const auto& monitor : monitors) {
            // LEFT and RIGHT are told apart by their left edges, 0 and 2560, as the ids come from
            // the X server.
            if (monitor.left == 0) left_ = monitor;
            if (monitor.left == 2560) right_ = monitor;
        }
    }

    // The LUID, high part first, of the adapter whose encoder is put aside. Empty if none is
    // aside, or if the one aside has no graphics device.
    std::optional<std::pair<std::int32_t, std::uint32_t>> put_aside_adapter(HostSession& session) {
        const std::lock_guard lock(session.put_aside_encoder.mutex);
        const auto& aside = session.put_aside_encoder.value;
        if (!aside || !aside->device) return std::nullopt;
        return std::make_pair(aside->device->adapter_luid.high, aside->device->adapter_luid.low);
    }

    platform::Monitor left_;
    platform::Monitor right_;
};

TEST_F(TwoAdapterPipeline, AnEncoderOfAnotherAdapterIsPutAsideTakenBackAndLetGo) {
    StreamSession stream(world_);
    stream.want_video(320, 180);
    {
        const std::lock_guard lock(stream.session->mutex);
        // Set before the pipeline starts, so that the first encoder is made on the adapter at
        // index 0.
        stream.session->state.current_display = left_;
    }
    stream.start_pipeline();
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD));
    EXPECT_EQ(lines_containing(log_, "encoder Fake HEVC Encoder"), 1u);
    ASSERT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 1; }));

    // Another adapter: a new encoder there, the first one aside.
    ASSERT_TRUE(stream.session->stream_switch.wait_switch_done(switch_display(*stream.session, right_.id, true, "")));
    // The log is never cleared, so the counts add up over the test: none kept after this switch,
    // one after the way back.
    EXPECT_EQ(lines_containing(log_, " (kept)"), 0u);
    EXPECT_EQ(put_aside_adapter(*stream.session), std::make_pair(std::int32_t{0}, std::uint32_t{4660}));
    ASSERT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 2; }));

    // Back: the encoder put aside is taken again, and the other one goes aside.
    ASSERT_TRUE(stream.session->stream_switch.wait_switch_done(switch_display(*stream.session, left_.id, true, "")));
    // Once from the first build and once from the return to this display.
    EXPECT_EQ(lines_containing(log_, fmt::format("(display {} {}) at 320x180 px", left_.id, left_.name)), 2u);
    EXPECT_EQ(lines_containing(log_, " (kept)"), 1u);
    // The two have changed places: the encoder of the adapter (1, 7) is aside now, ready for
    // another switch to the right.
    EXPECT_EQ(put_aside_adapter(*stream.session), std::make_pair(std::int32_t{1}, std::uint32_t{7}));
    // The encoder taken back has already coded frames of generation 1, yet it must open generation
    // 3 with a keyframe like a new one.
    ASSERT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 3 && frame.second.keyframe; }));

    // The client's window changes: the encoder aside no longer fits and goes at the next request.
    {
        const std::lock_guard lock(stream.session->mutex);
        // The encoder aside was made for 320x180. With a height of 179 it could not be taken back
        // as it is, so keeping it would just hold on to resources of the graphics card.
        stream.session->state.client_viewport->height = 179;
    }
    // No switch is asked for here: a plain rebuild on the same display is enough to let go of the
    // encoder aside.
    EXPECT_TRUE(stream.rebuild(0));
    EXPECT_EQ(lines_containing(log_, "INFO session: the encoder put aside is let go (the client's choices changed, or "
                                     "its graphics card's device is gone)"),
              1u);
    EXPECT_FALSE(put_aside_adapter(*stream.session));
}

}  // namespace
}  // namespace corvane::host
