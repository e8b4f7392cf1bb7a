// The client session over a real link session pair on loopback (QUIC between two muxes); the
// test plays the host through the host's own link session.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "corvane/audio/opus_encoder.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/client/client_session.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "support/log_capture.hpp"
#include "link/testing/session_pair.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using link::LinkEvent;

// The limit for a single wait, not for a whole test: each event that arrives starts a new one in
// the helpers below.
constexpr auto kPatience = 20s;

// Frames differ only in number and keyframe flag; the payload is the same either way, so a test
// picks a keyframe by the flag alone.
protocol::VideoFrame frame(std::uint32_t number, bool keyframe) {
    return protocol::VideoFrame{
        .frame_number = number,
        .capture_time_us = 1'700'000'000'000'000,
        .width = 64,
        .height = 32,
        .keyframe = keyframe,
        .payload = {0, 0, 0, 2, 0x02, 0x01},
    };
}

// A 440 Hz tone, loud enough not to count as silence.
std::vector<std::int16_t> tone(std::size_t samples, unsigned channels) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < samples; ++i) {
        // One period is about 109 samples at 48 kHz, and the peak of 6000 fits well within 16
        // bits.
        const auto value = static_cast<std::int16_t>(6000 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / 48'000));
        // Channels are interleaved, each with the same value: 960 samples in stereo give 1920
        // numbers.
        for (unsigned c = 0; c < channels; ++c) out.push_back(value);
    }
    return out;
}

link::Bytes bytes_of(std::string_view text) { return link::Bytes(text.begin(), text.end()); }

// Gives each test a fresh link pair. A ClientSession runs on the client end, while the test reads
// and writes the host end directly and reads the session's own events as the window would. The
// helpers block the test's thread on runtime_ until an answer or the time limit comes.
class LoopbackSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the host end's events are read by the test; the client end's are left for the
        // session to take.
        pair_.emplace(runtime_, link::testing::SessionPairOptions{
                                    .relay = false, .make_socket = {}, .video_hook = {}, .leave_client_events = true});
        // A fatal failure in SetUp skips the test body, so the tests can use session_ and events_
        // without checking them.
        ASSERT_TRUE(pair_->open());
        auto started = start_session(runtime_.executor(), pair_->client.session,
                                     ConnectOptions{
                                         .device_name = "Laptop",
                                         .platform = "windows",
                                         .viewport = {.width = 1280, .height = 720, .scale = 1.5, .layout = "window"},
                                         .features = {"gamepad"},
                                     });
        ASSERT_TRUE(started);
        session_ = std::move(started->session);
        events_.emplace(std::move(started->events));
    }

    void TearDown() override {
        // TearDown also runs when SetUp stopped early; both are empty then, and the resets do
        // nothing.
        session_.reset();
        events_.reset();
    }

    // The host's next link event; nothing when none came in time or the link's events ended.
    std::optional<LinkEvent> host_event() {
        // A timeout and the end of the events both come back as nullopt, so a caller cannot tell
        // them apart.
        return runtime_.block_on(pair_->host.events->recv_for(kPatience)).value_or(std::nullopt);
    }

    // Reads the host's events until `done` holds for one (given last), or they run out.
    std::vector<LinkEvent> host_events_until(const std::function<bool(const LinkEvent&)>& done) {
        std::vector<LinkEvent> seen;
        while (auto event = host_event()) {
            // Stored before `done` is asked, so a match is the last entry. Without a match the
            // list ends with whatever came last, or is empty, so a filled list alone does not
            // prove a match.
            seen.push_back(std::move(*event));
            if (done(seen.back())) break;
        }
        return seen;
    }

    // The control messages the host reads until one of kind Body (the last), pings and all.
    template <class Body>
    std::vector<protocol::ControlMessage> host_messages_until() {
        std::vector<protocol::ControlMessage> messages;
        host_events_until([&messages](const LinkEvent& event) {
            const auto* control = std::get_if<LinkEvent::Control>(&event.value);
            // Events of other kinds are read off and lost. A test that also wants a datagram or
            // the end of the link must look for it after this call, not expect it to be kept.
            if (!control) return false;
            messages.push_back(protocol::decode_control(std::span(control->bytes)).value());
            return std::holds_alternative<Body>(messages.back());
        });
        return messages;
    }

    void host_sends(const protocol::ControlMessage& message) {
        const std::string text = protocol::encode_control(message);
        // Blocks until the write is done, so messages go out in the order of the calls. A failed
        // ASSERT leaves only this helper; the test body carries on.
        ASSERT_TRUE(runtime_.block_on(pair_->host.session->send_control(bytes_of(text))));
    }

    void host_sends_datagram(const std::vector<std::uint8_t>& datagram) {
        pair_->host.session->send_datagram(datagram);
        // Out of the host before the next, so that loopback keeps them in order.
        runtime_.block_on(pair_->host.connection->flushed());
    }

    // The window's next event that is not a path change; nothing when none came in time or the
    // session's events ended.
    std::optional<ClientEvent> client_event() {
        for (;;) {
            // A skipped path change starts a fresh wait of kPatience.
            auto event = runtime_.block_on(events_->recv_for(kPatience)).value_or(std::nullopt);
            if (!event || !std::holds_alternative<ClientEvent::Path>(event->value)) return event;
        }
    }

    // Declared first and so destroyed last: the pair and the session run on its executor and must
    // be gone before it.
    Runtime runtime_;
    std::optional<link::testing::SessionPair> pair_;
    std::shared_ptr<ClientSession> session_;
    std::optional<Receiver<ClientEvent>> events_;
};

TEST_F(LoopbackSession, TheHelloComesFirstAndTheHostsWelcomeReachesTheWindow) {
    // Called straight after the start, with no wait for the hello to be written. The hello must
    // still come first, and with the viewport it was started with: 1280 wide, not 1000.
    session_->set_viewport({.width = 1000, .height = 700, .scale = 1.0, .layout = "window"});
    // Both values are below what the session sends: 100 goes out as 500,000 and 0.1 as 0.25, as
    // checked below.
    session_->set_quality(100, 0.1);

    const auto messages = host_messages_until<protocol::StreamQuality>();
    ASSERT_FALSE(messages.empty());
    const auto* hello = std::get_if<protocol::ClientHello>(&messages.front());
    ASSERT_TRUE(hello) << "the first message is " << protocol::encode_control(messages.front());
    EXPECT_EQ(hello->device_name, "Laptop");
    EXPECT_EQ(hello->codecs, std::vector<std::string>{"hevc"});
    EXPECT_EQ(hello->viewport.width, 1280);
    std::vector<protocol::ControlMessage> without_pings;
    for (const auto& message : messages) {
        // Pings may fall anywhere between the others, so they are taken out before the order is
        // checked.
        if (!std::holds_alternative<protocol::ClockPing>(message)) without_pings.push_back(message);
    }
    // The hello, the viewport and the quality, in the order of the calls.
    ASSERT_EQ(without_pings.size(), 3u);
    EXPECT_EQ(std::get<protocol::Viewport>(without_pings[1]).width, 1000);
    EXPECT_EQ(std::get<protocol::StreamQuality>(without_pings[2]),
              (protocol::StreamQuality{.bitrate = 500'000, .scale = 0.25}));

    host_sends(protocol::HostWelcome{.host_name = "Den", .stream = {}, .input_mode = "", .features = {"audio"}});
    const auto event = client_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<ClientEvent::Welcome>(event->value).welcome.host_name, "Den");
}

TEST_F(LoopbackSession, AGapHoldsFramesBackUntilTheNextKeyframeAndAsksForOne) {
    for (const auto& [number, keyframe] :
         std::vector<std::pair<std::uint32_t, bool>>{{5, true}, {6, false}, {8, false}, {9, false}, {10, true}}) {
        ASSERT_FALSE(pair_->host.session->send_video_frame(protocol::encode_video_frame(frame(number, keyframe)), keyframe));
    }
    std::vector<std::uint32_t> shown;
    // Frame 7 is never sent, so 8 and 9 are held back and the keyframe 10 goes on. A wrongly kept
    // 8 or 9 would arrive before 10 and take its place among the first three.
    while (shown.size() < 3) {
        const auto event = client_event();
        ASSERT_TRUE(event);
        if (const auto* video = std::get_if<ClientEvent::Video>(&event->value)) shown.push_back(video->frame.frame_number);
    }
    EXPECT_EQ(shown, (std::vector<std::uint32_t>{5, 6, 10}));
    EXPECT_FALSE(host_messages_until<protocol::Keyframe>().empty());
    // The jump from 6 to 8 is the one gap; 9 and 10 arrive while the session is already waiting
    // and add none.
    EXPECT_EQ(session_->take_arrival_counters().frame_gaps, 1u);
}

TEST_F(LoopbackSession, StalePointerPositionsAreDropped) {
    // After 10, the 9 is older and the second 10 a repeat; only 11 is newer. The sequence is also
    // sent as x, so the positions that arrive tell which datagrams got through.
    for (const std::uint16_t sequence : {10, 9, 10, 11}) {
        host_sends_datagram(protocol::encode_datagram(
            {.sequence = sequence, .body = protocol::InputDatagram::Cursor{.x = sequence, .y = 1, .shape_id = 3}}));
    }
    std::vector<std::uint16_t> xs;
    // 11 is sent last and the datagrams keep their order, so once it is here the other three have
    // been judged.
    while (xs.empty() || xs.back() != 11) {
        const auto event = client_event();
        ASSERT_TRUE(event);
        xs.push_back(std::get<ClientEvent::CursorPosition>(event->value).x);
    }
    EXPECT_EQ(xs, (std::vector<std::uint16_t>{10, 11}));
}

TEST_F(LoopbackSession, ThreeOpusPacketsStartPlaybackAndTheMicrophoneSendsWholeFrames) {
    session_->set_sound(true);
    EXPECT_EQ(std::get<protocol::Audio>(host_messages_until<protocol::Audio>().back()), protocol::Audio{true});

    auto encoder = audio::OpusEncoder::create(2, false, 64'000).value();
    // 960 samples at 48 kHz last 20 ms, which is one packet here.
    const std::vector<std::int16_t> sound = tone(960, 2);
    for (std::uint16_t sequence = 0; sequence < 3; ++sequence) {
        host_sends_datagram(protocol::encode_audio_datagram(
            {.microphone = false, .sequence = sequence, .channels = 2, .packet = encoder.encode_frame(sound).value()}));
    }
    // 60 ms of stereo sound: nothing plays until all three packets are in, then all of it at once.
    std::vector<std::int16_t> speaker(2 * 960 * 3);
    std::size_t played = 0;
    const auto deadline = Clock::now() + kPatience;
    // fill_playback gives 0 until enough packets are in, and the first other answer ends the loop.
    // It must then be the whole 2 * 960 * 3 = 5760 values, so starting after one or two packets
    // would fail the check below.
    while (played == 0 && Clock::now() < deadline) {
        played = session_->fill_playback(speaker);
        if (played == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(played, speaker.size());
    // Opus is lossy, so the samples are not compared with the tone. A value over 100, against a
    // peak of 6000, shows that sound and not silence came out.
    EXPECT_TRUE(std::ranges::any_of(speaker, [](std::int16_t value) { return std::abs(value) > 100; }));

    session_->set_microphone(true);
    EXPECT_EQ(std::get<protocol::Mic>(host_messages_until<protocol::Mic>().back()), protocol::Mic{true});
    // 1500 mono samples hold one whole frame of 960; the 540 left over do not fill a second.
    session_->send_microphone(tone(1500, 1));
    const auto seen = host_events_until([](const LinkEvent& event) { return std::holds_alternative<LinkEvent::Datagram>(event.value); });
    ASSERT_FALSE(seen.empty());
    const auto microphone = protocol::decode_audio_datagram(std::get<LinkEvent::Datagram>(seen.back().value).bytes);
    ASSERT_TRUE(microphone);
    EXPECT_TRUE(microphone->microphone);
    // The microphone's datagrams have their own numbering, which starts at 0 whatever the host's
    // packets used.
    EXPECT_EQ(microphone->sequence, 0);
    EXPECT_EQ(microphone->channels, 1);
    EXPECT_FALSE(microphone->packet.empty());
}

TEST_F(LoopbackSession, AControllerIsAnnouncedAfterTheWelcomeAndItsStateGoesOut) {
    // Connected before the host has said that it takes gamepads. The change must be kept and go
    // out, name included, once the welcome is in.
    session_->set_gamepad_connected(1, true, "Pad");
    host_sends(protocol::HostWelcome{.host_name = "Den", .stream = {}, .input_mode = "", .features = {"gamepad"}});
    EXPECT_EQ(std::get<protocol::GamepadChange>(host_messages_until<protocol::GamepadChange>().back()),
              (protocol::GamepadChange{.id = 1, .connected = true, .name = "Pad"}));
    session_->send_gamepad_state(1, protocol::GamepadReport{.buttons = 0x1000});
    const auto seen = host_events_until([](const LinkEvent& event) {
        const auto* datagram = std::get_if<LinkEvent::Datagram>(&event.value);
        // Returning false passes over the event: other kinds, datagrams that do not decode, and
        // states without the button. A newly connected slot may send its default state first, so
        // the first datagram need not be the one wanted.
        if (!datagram) return false;
        const auto decoded = protocol::decode_datagram(datagram->bytes);
        const auto* state = decoded ? std::get_if<protocol::InputDatagram::GamepadState>(&decoded->body) : nullptr;
        return state && state->report.buttons == 0x1000;
    });
    ASSERT_FALSE(seen.empty());
    const auto decoded = protocol::decode_datagram(std::get<LinkEvent::Datagram>(seen.back().value).bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<protocol::InputDatagram::GamepadState>(decoded->body).pad, 1);
}

TEST_F(LoopbackSession, EndSessionSaysByeThenClosesWithCodeZero) {
    session_->end_session();
    // The window lets go at once; the close comes all the same.
    session_.reset();
    EXPECT_EQ(std::get<protocol::Bye>(host_messages_until<protocol::Bye>().back()).reason, "the client closed the session");
    // The bye was read above, so this also shows that the close came after it. The host sees
    // "closed_by_peer", while the client's own events end with "closed".
    const auto rest = host_events_until([](const LinkEvent& event) { return std::holds_alternative<LinkEvent::Ended>(event.value); });
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(std::get<LinkEvent::Ended>(rest.back().value).reason, "closed_by_peer");

    // Keeps the latest event until the stream runs dry, so the checks below also show that nothing
    // follows Ended.
    std::optional<ClientEvent> last;
    while (auto event = client_event()) last = std::move(event);
    ASSERT_TRUE(last) << "the window's events end after the Ended event";
    EXPECT_EQ(std::get<ClientEvent::Ended>(last->value).reason, "closed");
}

TEST_F(LoopbackSession, AnOversizedMessageIsRefusedWhereItIsMadeAndEndsTheSessionAtTheWriter) {
    ::corvane::test::LogCapture log;
    // The text alone is as long as the limit, and what the encoding puts around it takes the
    // message over.
    const protocol::ClipboardContent clipboard{.text = std::string(kMaxControlMessageBytes, 'x')};
    // The line gives the size of the encoded message, not of the text, so it has to be worked out
    // by encoding the same message here.
    const std::string expected_line = fmt::format("a clipboard message of {} bytes is over the 1048576 bytes of a control message: not sent",
                                                  protocol::encode_control(clipboard).size());
    EXPECT_FALSE(session_->queue_control(clipboard));
    // Serves as a marker: it is queued after the clipboard, so once the host has it, a clipboard
    // message that had gone out would be in the list already.
    session_->set_quality(2'000'000, std::nullopt);
    const auto messages = host_messages_until<protocol::StreamQuality>();
    EXPECT_TRUE(std::ranges::none_of(messages, [](const protocol::ControlMessage& message) {
        return std::holds_alternative<protocol::ClipboardContent>(message);
    }));
    const auto lines = log.events();
    EXPECT_TRUE(std::ranges::any_of(lines, [&expected_line](const ::corvane::test::LogCapture::Event& line) {
        return line.level == log::Level::Warn && line.target == "jexclient" && line.message == expected_line;
    }));

    // One the writer meets all the same ends the session, rather than leaving it deaf.
    session_->queue_encoded_control(std::string(kMaxControlMessageBytes + 1, ' '));
    const auto rest = host_events_until([](const LinkEvent& event) { return std::holds_alternative<LinkEvent::Ended>(event.value); });
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(std::get<LinkEvent::Ended>(rest.back().value).reason, "closed_by_peer");
    for (const auto& event : rest) {
        if (const auto* control = std::get_if<LinkEvent::Control>(&event.value)) {
            // Whatever the host still read before the end, such as pings, is within the limit: the
            // oversized message never reached it.
            EXPECT_LE(control->bytes.size(), kMaxControlMessageBytes);
        }
    }
}

}  // namespace
}  // namespace corvane::client
