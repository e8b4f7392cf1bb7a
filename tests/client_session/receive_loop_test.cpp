// The receive loop over the fake link: frame numbers and keyframe requests, pointer positions,
// the host's messages and their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "corvane/protocol/control_codec.hpp"
#include "support/log_capture.hpp"
#include "paused_session.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using ::corvane::test::LogCapture;
using testing::bodies_of;
using testing::PausedSession;

// Frames differ only in number and keyframe flag, so they encode to one size, which the byte count
// in the gap test relies on.
protocol::VideoFrame received_frame(std::uint32_t number, bool keyframe) {
    return protocol::VideoFrame{
        .frame_number = number,
        .capture_time_us = 1'700'000'000'000'000,
        .width = 64,
        .height = 32,
        .keyframe = keyframe,
        .payload = {0, 0, 0, 2, 0x02, 0x01},
    };
}

std::vector<std::uint32_t> video_numbers(const std::vector<ClientEvent>& events) {
    std::vector<std::uint32_t> numbers;
    for (const auto& event : events) {
        // Events of other kinds are skipped, so a test can compare the frame numbers that reached
        // the window, in order, whatever else came between them.
        if (const auto* video = std::get_if<ClientEvent::Video>(&event.value)) numbers.push_back(video->frame.frame_number);
    }
    return numbers;
}

std::size_t keyframe_requests(const PausedSession& paused) {
    // Counts from the session's start, since reading the link's messages does not empty them. A
    // second check in the same test therefore expects the running total.
    return bodies_of<protocol::Keyframe>(paused.link->messages()).size();
}

bool logged(const LogCapture& log, log::Level level, std::string_view message) {
    const auto lines = log.events();
    return std::ranges::any_of(lines, [&](const LogCapture::Event& line) {
        // Level, target and the whole text must match, so a line with a different count in it does
        // not pass for the expected one.
        return line.level == level && line.target == "jexclient" && line.message == message;
    });
}

// Frame 5 opens the stream and 6 follows it. Frame 8 shows that 7 is missing, so it is dropped,
// and so are 9 and 10 although they are in order among themselves. Keyframe 11 ends the hold and
// 12 follows it.
TEST(ReceiveLoop, AGapDropsFramesUntilTheNextKeyframeWithOneRequest) {
    PausedSession paused;
    for (const auto& [number, keyframe] : std::vector<std::pair<std::uint32_t, bool>>{
             {5, true}, {6, false}, {8, false}, {9, false}, {10, false}, {11, true}, {12, false}}) {
        paused.push_video(received_frame(number, keyframe));
    }
    const auto events = paused.take_events();
    EXPECT_EQ(video_numbers(events), (std::vector<std::uint32_t>{5, 6, 11, 12}));
    // The clock stands still during the pushes, so three dropped frames fall into one request
    // interval and lead to one request.
    EXPECT_EQ(keyframe_requests(paused), 1u);
    const ArrivalCounters counters = paused.session->take_arrival_counters();
    EXPECT_EQ(counters.frame_gaps, 1u);
    // Every frame that arrived counts, the three dropped ones included: 7 pushed, 4 delivered.
    EXPECT_EQ(counters.arrived_bytes, 7 * protocol::encode_video_frame(received_frame(0, false)).size());
    // Taking the counters resets them, so a second take with nothing in between gives zeros.
    EXPECT_EQ(paused.session->take_arrival_counters(), ArrivalCounters{});
}

TEST(ReceiveLoop, FramesBeforeTheFirstKeyframeAskForOneEvery500Ms) {
    PausedSession paused;
    // Frame 0 causes the first request at 0 ms. Frame 19 is pushed at 380 ms and the loop ends at
    // 400 ms, so the other frames all fall inside the 500 ms that follow the first request.
    for (std::uint32_t number = 0; number < 20; ++number) {
        paused.push_video(received_frame(number, false));
        paused.run_for(20ms);
    }
    EXPECT_TRUE(video_numbers(paused.take_events()).empty());
    EXPECT_EQ(keyframe_requests(paused), 1u);
    // Brings the clock to exactly 500 ms, when the second request may go. Frame 20, pushed at that
    // moment, must not add a third.
    paused.run_for(100ms);
    paused.push_video(received_frame(20, false));
    EXPECT_EQ(keyframe_requests(paused), 2u);
    paused.push_video(received_frame(21, true));
    // None of the 21 frames held back before it is delivered late; the window starts with the
    // keyframe.
    EXPECT_EQ(video_numbers(paused.take_events()), std::vector<std::uint32_t>{21});
}

TEST(ReceiveLoop, TheWindowsRequestAlsoHoldsBackFramesUntilAKeyframe) {
    PausedSession paused;
    paused.push_video(received_frame(1, true));
    paused.session->ask_for_keyframe();
    // Frame 2 follows 1 without a gap, so the window's own request is the only reason to hold it
    // back.
    paused.push_video(received_frame(2, false));
    paused.push_video(received_frame(3, true));
    EXPECT_EQ(video_numbers(paused.take_events()), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(keyframe_requests(paused), 1u) << "the dropped frame's request came within 500 ms";
}

// When the keyframe requests were sent, since the session's start.
std::vector<Clock::duration> keyframe_request_times(const PausedSession& paused) {
    std::vector<Clock::duration> times;
    // Reads the raw controls instead of messages(), because these carry the time of sending.
    for (const auto& sent : paused.link->controls()) {
        const auto message = protocol::decode_control(std::span(sent.bytes));
        // A control that does not decode is passed over rather than failing the test here.
        if (message && std::holds_alternative<protocol::Keyframe>(*message)) times.push_back(sent.at);
    }
    return times;
}

// A host that refuses the keyframes asked for (the decoder cannot take them) and then sends
// nothing: the second ask, inside the 500 ms, is sent when they are over, once.
TEST(ReceiveLoop, AnAskInsideTheIntervalIsSentWhenItEnds) {
    PausedSession paused;
    paused.push_video(received_frame(1, true));
    // No request has gone out before, so this one is sent at once, at 0 ms, and starts the 500 ms
    // interval.
    paused.session->ask_for_keyframe();
    paused.run_for(100ms);
    // The first ask is answered at 100 ms, so the two asks below need a request of their own even
    // though the interval is still running.
    paused.push_video(received_frame(2, true));
    paused.session->ask_for_keyframe();
    // Asking twice while one request waits still gives a single request at 500 ms.
    paused.session->ask_for_keyframe();
    // Stops at 100 + 399 = 499 ms, one step short of the interval's end. The next run_for(1ms)
    // lands on 500 ms exactly, and run_for also runs what is due at its target.
    paused.run_for(399ms);
    EXPECT_EQ(keyframe_request_times(paused), std::vector<Clock::duration>{0ms});
    paused.run_for(1ms);
    EXPECT_EQ(keyframe_request_times(paused), (std::vector<Clock::duration>{0ms, 500ms}));
    paused.run_for(5s);
    EXPECT_EQ(keyframe_requests(paused), 2u) << "nothing more waits";
    // Frames stay held back until a keyframe comes.
    paused.push_video(received_frame(3, false));
    // Frame 3 is next in number after 2, but the asks came after keyframe 2, so it does not count
    // as their answer.
    EXPECT_EQ(video_numbers(paused.take_events()), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ReceiveLoop, AKeyframeThatComesFirstAnswersTheWaitingAsk) {
    PausedSession paused;
    paused.push_video(received_frame(1, true));
    paused.session->ask_for_keyframe();
    paused.run_for(100ms);
    paused.push_video(received_frame(2, false));  // held back; its ask waits
    paused.run_for(100ms);
    // Arrives at 200 ms, while the ask caused by frame 2 is still waiting for 500 ms.
    paused.push_video(received_frame(3, true));
    // Runs to 1200 ms, well past the moment when the waiting ask would have gone out. The sent
    // times still hold 0 ms alone, so the keyframe cancelled it.
    paused.run_for(1s);
    EXPECT_EQ(keyframe_request_times(paused), std::vector<Clock::duration>{0ms});
    EXPECT_EQ(video_numbers(paused.take_events()), (std::vector<std::uint32_t>{1, 3}));
}

TEST(ReceiveLoop, ABadVideoFrameIsLoggedAndCountsNothing) {
    PausedSession paused;
    LogCapture log;
    // The keyframe flag beside the bytes is true in both bad events, yet neither may pass: the
    // frame itself has to decode.
    paused.push(link::LinkEvent{link::LinkEvent::Video{link::Bytes{1, 2, 3}, true}});
    // Eighteen bytes are enough to get past the truncation check, so here it is the layout, read
    // as 9, that is refused.
    paused.push(link::LinkEvent{link::LinkEvent::Video{link::Bytes(18, 9), true}});
    EXPECT_TRUE(paused.take_events().empty());
    // Bytes of a frame that does not decode are left out of the arrived bytes too, and no gap is
    // counted.
    EXPECT_EQ(paused.session->take_arrival_counters(), ArrivalCounters{});
    EXPECT_TRUE(logged(log, log::Level::Warn, "bad video frame: truncated video frame"));
    EXPECT_TRUE(logged(log, log::Level::Warn, "bad video frame: unsupported video frame layout 9"));
}

// Sequence and x vary; the rest is fixed and checked once in the test below. The two flags have
// opposite values so that a mix-up between them would show.
std::vector<std::uint8_t> cursor_datagram(std::uint16_t sequence, std::uint16_t x) {
    return protocol::encode_datagram(
        {.sequence = sequence, .body = protocol::InputDatagram::Cursor{.x = x, .y = 7, .on_display = true, .in_picture = false, .shape_id = 42}});
}

std::vector<std::uint16_t> cursor_xs(const std::vector<ClientEvent>& events) {
    std::vector<std::uint16_t> xs;
    for (const auto& event : events) {
        // Pointer events only: the stream description pushed halfway through the test gives an
        // event as well, which must not disturb the comparison.
        if (const auto* position = std::get_if<ClientEvent::CursorPosition>(&event.value)) xs.push_back(position->x);
    }
    return xs;
}

TEST(ReceiveLoop, StalePointerPositionsAreDropped) {
    PausedSession paused;
    // Sequence numbers 10, 9, 10, 11, each telling its number as x.
    for (const std::uint16_t sequence : {10, 9, 10, 11}) paused.push_datagram(cursor_datagram(sequence, sequence));
    const auto events = paused.take_events();
    // 9 is older than the 10 already seen and the second 10 is a repeat, so both are dropped. Only
    // a newer number gets through.
    EXPECT_EQ(cursor_xs(events), (std::vector<std::uint16_t>{10, 11}));
    const auto& first = std::get<ClientEvent::CursorPosition>(events.at(0).value);
    EXPECT_EQ(first.y, 7);
    EXPECT_EQ(first.shape, 42u);
    EXPECT_TRUE(first.on_display);
    EXPECT_FALSE(first.in_picture);

    // A new stream numbers afresh (65535 is far behind 11), and 0 follows 65535.
    paused.push_control(protocol::StreamDescription{.codec = "hevc", .width = 1280, .height = 720});
    paused.push_datagram(cursor_datagram(65535, 1));
    // In 16-bit arithmetic 0 - 65535 is 1, so this is one step forward although the plain number
    // is smaller.
    paused.push_datagram(cursor_datagram(0, 2));
    // Now 65535 is one step behind 0 and counts as stale, so x = 3 does not come out. Its first
    // use passed only because the stream was new.
    paused.push_datagram(cursor_datagram(65535, 3));
    EXPECT_EQ(cursor_xs(paused.take_events()), (std::vector<std::uint16_t>{1, 2}));
}

TEST(ReceiveLoop, OtherDatagramsAreDroppedSilently) {
    PausedSession paused;
    // A well-formed input datagram, but of a kind that gives the window no event when it comes
    // from the host.
    paused.push_datagram(protocol::encode_datagram({.sequence = 1, .body = protocol::InputDatagram::Wheel{.dx = 1}}));
    // The first byte tells the kind of a datagram, and 200 is one the session does not take.
    paused.push_datagram({200, 0, 1});
    // An empty datagram has no kind byte at all, so its length has to be checked before anything
    // is read.
    paused.push_datagram({});
    // The microphone's own code coming back.
    paused.push_datagram(protocol::encode_audio_datagram({.microphone = true, .sequence = 1, .channels = 1, .packet = {1}}));
    EXPECT_TRUE(paused.take_events().empty());
}

TEST(ReceiveLoop, AWelcomeThatOffersControllersAnnouncesTheConnectedOnesInSlotOrder) {
    PausedSession paused;
    // Slot 2 is connected before slot 0, so that the expected order below can come only from the
    // slot numbers and not from the order of the calls.
    paused.session->set_gamepad_connected(2, true, std::nullopt);
    paused.session->set_gamepad_connected(0, true, "Pad");
    paused.settle();
    // Until the welcome tells what the host offers, the connections are kept by the session and
    // not sent.
    EXPECT_TRUE(bodies_of<protocol::GamepadChange>(paused.link->messages()).empty());

    paused.push_control(protocol::HostWelcome{.host_name = "Den", .stream = {}, .features = {"audio", "gamepad"}});
    const std::vector<protocol::GamepadChange> expected{{.id = 0, .connected = true, .name = "Pad"},
                                                        {.id = 2, .connected = true}};
    EXPECT_EQ(bodies_of<protocol::GamepadChange>(paused.link->messages()), expected);
    const auto events = paused.take_events();
    // The welcome is the only event: announcing the controllers goes to the host and tells the
    // window nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ClientEvent::Welcome>(events[0].value).welcome.host_name, "Den");
}

TEST(ReceiveLoop, AWelcomeWithoutTheWordAnnouncesNothing) {
    PausedSession paused;
    paused.session->set_gamepad_connected(1, true, std::nullopt);
    // Two near misses, one with an extra letter and one with a capital: the feature has to match
    // as a whole word, case included.
    paused.push_control(protocol::HostWelcome{.host_name = "Den", .stream = {}, .features = {"gamepads", "Gamepad"}});
    // A full second gives any delayed announcement or controller state the time to show up.
    paused.run_for(1s);
    EXPECT_TRUE(bodies_of<protocol::GamepadChange>(paused.link->messages()).empty());
    EXPECT_TRUE(paused.link->datagrams().empty());
}

TEST(ReceiveLoop, ClipboardTextAndWindowPreviewsAreHeldToTheirLimits) {
    PausedSession paused;
    LogCapture log;
    // Both limits include their own value: 262144 bytes of text pass and 262145 do not, and for a
    // preview 65536 bytes pass and 65537 do not.
    paused.push_control(protocol::ClipboardContent{std::string(262'144, 'x')});
    paused.push_control(protocol::ClipboardContent{std::string(262'145, 'x')});
    paused.push_control(protocol::WindowPreview{.id = 7, .width = 10, .height = 10, .jpeg = std::vector<std::uint8_t>(65'536, 1)});
    paused.push_control(protocol::WindowPreview{.id = 8, .width = 10, .height = 10, .jpeg = std::vector<std::uint8_t>(65'537, 1)});
    // A preview without picture bytes is within the limit and still reaches the window.
    paused.push_control(protocol::WindowPreview{.id = 9, .width = 10, .height = 10});

    const auto events = paused.take_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<ClientEvent::Clipboard>(events[0].value).text.size(), 262'144u);
    EXPECT_EQ(std::get<ClientEvent::WindowPreview>(events[1].value).preview.id, 7u);
    EXPECT_EQ(std::get<ClientEvent::WindowPreview>(events[2].value).preview.id, 9u);
    // The size in the line is that of the refused content, which ties each line to the second push
    // of its pair.
    EXPECT_TRUE(logged(log, log::Level::Debug, "clipboard text of 262145 bytes from the host is too long: dropped"));
    EXPECT_TRUE(logged(log, log::Level::Debug, "a preview of window 8 of 65537 bytes is too big: dropped"));
}

TEST(ReceiveLoop, EachHostMessageBecomesItsEvent) {
    PausedSession paused;
    // The checks below pick events by position, so a message added here has to go at the end or
    // the indexes after it must move.
    const std::vector<protocol::ControlMessage> messages{
        protocol::StreamDescription{.codec = "hevc", .width = 1920, .height = 1080},
        protocol::CursorShape{.id = 3, .width = 32, .height = 32},
        protocol::TextFocus{true},
        protocol::WakeInfo{.mac = "aa:bb:cc:dd:ee:ff"},
        protocol::StatsReport{.fps = 59.5},
        protocol::Bye{"host_shutdown"},
        protocol::DisplayList{.displays = {{.id = 1, .name = "One"}}, .current = 1},
        protocol::VirtualDisplayState{.enabled = false, .reason = "no driver"},
        protocol::DisplayPreview{.id = 1, .width = 2, .height = 2, .jpeg = {1, 2}},
        protocol::WindowList{.windows = {{.id = 5, .title = "Editor"}}},
    };
    for (const auto& message : messages) paused.push_control(message);
    const auto events = paused.take_events();
    ASSERT_EQ(events.size(), messages.size());
    // std::get throws when the event at this place is of another kind, so each of these lines
    // checks the kind as well as one field carried over from the message.
    EXPECT_EQ(std::get<ClientEvent::Stream>(events[0].value).stream.width, 1920);
    EXPECT_EQ(std::get<ClientEvent::Cursor>(events[1].value).shape.id, 3u);
    EXPECT_TRUE(std::get<ClientEvent::TextFocus>(events[2].value).focused);
    EXPECT_EQ(std::get<ClientEvent::Wake>(events[3].value).wake.mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(std::get<ClientEvent::Stats>(events[4].value).report.fps, 59.5);
    EXPECT_EQ(std::get<ClientEvent::Bye>(events[5].value).reason, "host_shutdown");
    EXPECT_EQ(std::get<ClientEvent::Displays>(events[6].value).displays.current, 1u);
    EXPECT_EQ(std::get<ClientEvent::VirtualDisplay>(events[7].value).state.reason, "no driver");
    EXPECT_EQ(std::get<ClientEvent::DisplayPreview>(events[8].value).preview.jpeg.size(), 2u);
    EXPECT_EQ(std::get<ClientEvent::Windows>(events[9].value).windows.windows.at(0).title, "Editor");
}

TEST(ReceiveLoop, ClientKindsUnknownKindsAndBrokenMessagesAreLoggedAndDropped) {
    PausedSession paused;
    LogCapture log;
    // Ping and key are valid messages that decode without error, but they belong to the client's
    // side, so they are dropped after decoding and logged by kind.
    paused.push_control(protocol::ClockPing{.id = 1, .client_time = 5});
    paused.push_control(protocol::KeyEvent{.usage = 4, .down = true});
    const std::string unknown = R"({"t":"teleport","b":{}})";
    paused.push(link::LinkEvent{link::LinkEvent::Control{link::Bytes(unknown.begin(), unknown.end())}});
    // The kind is known, but the reason is a number where text is expected, so this fails in
    // decoding and is logged as a warning rather than a debug line.
    const std::string broken = R"({"t":"bye","b":{"reason":7}})";
    paused.push(link::LinkEvent{link::LinkEvent::Control{link::Bytes(broken.begin(), broken.end())}});

    EXPECT_TRUE(paused.take_events().empty());
    const auto written = paused.messages_without_pings();
    ASSERT_EQ(written.size(), 1u) << "a ping from the host is answered with nothing";
    // The one message left is the hello from the session's start, so none of the four pushes drew
    // an answer.
    EXPECT_TRUE(std::holds_alternative<protocol::ClientHello>(written[0]));
    EXPECT_TRUE(logged(log, log::Level::Debug, "unexpected ping from the host"));
    EXPECT_TRUE(logged(log, log::Level::Debug, "unexpected key from the host"));
    EXPECT_TRUE(logged(log, log::Level::Debug, "ignoring unknown control message teleport"));
    const auto lines = log.events();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const LogCapture::Event& line) {
        // Only the start is compared, because the rest of the line is the detail of the decoding
        // error.
        return line.level == log::Level::Warn && line.message.starts_with("bad control message: malformed control message: ");
    }));
}

// A host that sends thousands of broken messages: a few lines of each kind in every 10 s, and how
// many were left out when the next one may come and at the session's end. The session goes on.
TEST(ReceiveLoop, ABrokenHostGivesAFewLinesOfEachKindAndTheCountOfTheRest) {
    PausedSession paused;
    LogCapture log;
    const std::string broken = R"({"t":"bye","b":{"reason":7}})";
    const auto push_broken = [&] {
        paused.push(link::LinkEvent{link::LinkEvent::Control{link::Bytes(broken.begin(), broken.end())}});
    };
    for (int i = 0; i < 2500; ++i) push_broken();
    // Eight bad frames come after the flood of control messages. They still get five lines of
    // their own, so the limit is counted for each kind separately.
    for (int i = 0; i < 8; ++i) paused.push(link::LinkEvent{link::LinkEvent::Video{link::Bytes{1, 2, 3}, true}});
    const auto warnings = [&](std::string_view start) {
        return std::ranges::count_if(log.events(), [&](const LogCapture::Event& line) {
            return line.level == log::Level::Warn && line.message.starts_with(start);
        });
    };
    EXPECT_EQ(warnings("bad control message: malformed control message: "), 5);
    EXPECT_EQ(warnings("bad video frame: truncated video frame"), 5);

    // Moves past the 10 s in which five lines of a kind are allowed, so the next broken message is
    // logged again, as the sixth.
    paused.run_for(10s);
    push_broken();
    EXPECT_EQ(warnings("bad control message: "), 6);
    // 2500 broken messages less the 5 logged leave 2495. The one pushed after the wait has its own
    // line and is not in this count.
    EXPECT_TRUE(logged(log, log::Level::Info, "2495 more lines of \"bad control message\" from the host were left out"));
    paused.push_control(protocol::Bye{.reason = "still here"});
    const auto events = paused.take_events();
    // The broken messages gave the window no events and did not end the session: the valid bye is
    // the only one.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ClientEvent::Bye>(events[0].value).reason, "still here");

    // The end says what is still untold.
    paused.link->drop_events();
    // Lets the session see that the link's events have ended, which is when it writes the
    // remaining counts.
    paused.settle();
    // 8 bad frames less 5 logged leave 3. No bad frame came after the 10 s, so this count had not
    // been told before.
    EXPECT_TRUE(logged(log, log::Level::Info, "3 more lines of \"bad video frame\" from the host were left out"));
}

}  // namespace
}  // namespace corvane::client
