// The control writer, the clock task and the end of a session, over the fake link on a clock
// that moves only when the test moves it.
#include <gtest/gtest.h>

#include "corvane/protocol/control_codec.hpp"
#include "support/log_capture.hpp"
#include "paused_session.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using ::corvane::test::LogCapture;
using testing::bodies_of;
using testing::PausedSession;
using testing::VirtualSessionClock;

// Times at which clock pings were sent, on the test's clock. Other control messages are decoded
// and passed over, so the result does not depend on what else the session sends.
std::vector<Clock::duration> ping_times(const testing::FakeSessionLink& link) {
    std::vector<Clock::duration> times;
    for (const auto& sent : link.controls()) {
        const auto message = protocol::decode_control(std::span(sent.bytes)).value();
        if (std::holds_alternative<protocol::ClockPing>(message)) times.push_back(sent.at);
    }
    return times;
}

// The first ping goes at time zero, so the quick phase ends at 1 s and the slow one continues from
// there: 3, 5, 7 and 9 s. The ping due exactly at the end of the run counts.
TEST(ControlWriterClockTask, PingsFiveTimesAQuarterSecondApartThenEveryTwoSeconds) {
    PausedSession paused;
    paused.run_for(9s);
    const std::vector<Clock::duration> expected{0ms, 250ms, 500ms, 750ms, 1000ms, 3000ms, 5000ms, 7000ms, 9000ms};
    EXPECT_EQ(ping_times(*paused.link), expected);
    const auto pings = bodies_of<protocol::ClockPing>(paused.link->messages());
    ASSERT_EQ(pings.size(), expected.size());
    for (std::size_t i = 0; i < pings.size(); ++i) {
        // The ids count up from 0, and each ping carries the wall clock at its sending: the one at
        // 250 ms has the start time plus 250,000 µs.
        EXPECT_EQ(pings[i].id, i);
        EXPECT_EQ(pings[i].client_time, static_cast<std::int64_t>(VirtualSessionClock::kUnixStartMicros) +
                                            std::chrono::duration_cast<std::chrono::microseconds>(expected[i]).count());
    }
}

TEST(ControlWriterClockTask, PongsGiveTheRoundTripAndTheHostsClock) {
    PausedSession paused;
    EXPECT_FALSE(paused.session->min_round_trip());
    EXPECT_FALSE(paused.session->clock_offset(0));

    // The first ping is already out before the clock has moved, so the 30 ms below are its whole
    // round trip.
    const auto ping = bodies_of<protocol::ClockPing>(paused.link->messages()).at(0);
    paused.run_for(30ms);
    // The host's clock is 2 s ahead: it read its clock at the midpoint of the 30 ms round trip.
    paused.push_control(protocol::ClockPong{.id = ping.id, .client_time = ping.client_time,
                                            .host_time = ping.client_time + 15'000 + 2'000'000});
    EXPECT_EQ(paused.session->min_round_trip(), 30.0);
    // A frame the host captured 1 s ago on its clock.
    const auto now = static_cast<std::int64_t>(paused.clock->unix_time_micros());
    // The offset is 2 s, so a moment of now + 1 s on the host's clock is now − 1 s on this one: an
    // age of 1000 ms.
    EXPECT_EQ(paused.session->clock_offset(static_cast<std::uint64_t>(now + 2'000'000 - 1'000'000)), 1000.0);

    // A pong from the future of this clock adds nothing.
    paused.push_control(protocol::ClockPong{.id = 9, .client_time = now + 1, .host_time = now});
    EXPECT_EQ(paused.session->min_round_trip(), 30.0);
}

TEST(ControlWriterEndSession, SaysByeThenClosesWithCodeZero100MsLater) {
    PausedSession paused;
    paused.run_for(40ms);
    paused.session->end_session();
    paused.settle();
    const auto byes = bodies_of<protocol::Bye>(paused.link->messages());
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].reason, "the client closed the session");
    // The Bye leaves at once, at 40 ms, and is the last control message; the link then stays open
    // for 100 ms so that it can get through.
    EXPECT_EQ(paused.link->controls().back().at, 40ms);

    // Stopping at 99 ms and then moving one more pins the close to 140 ms from both sides.
    paused.run_for(99ms);
    EXPECT_FALSE(paused.link->closed_at());
    paused.run_for(1ms);
    EXPECT_EQ(paused.link->closed_at(), 140ms);
    const auto events = paused.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ClientEvent::Ended>(events[0].value).reason, "closed");
}

// The pending close must not depend on the session object or its event queue, since both are gone
// before the 100 ms are over. Otherwise the link would stay open or the close would touch freed
// memory.
TEST(ControlWriterEndSession, ClosesEvenWhenTheWindowLetsGoOfTheSessionAtOnce) {
    PausedSession paused;
    paused.session->end_session();
    paused.session.reset();
    paused.events.reset();
    paused.run_for(100ms);
    EXPECT_EQ(paused.link->closed_at(), 100ms);
}

// Clipboard text of control characters grows sixfold in JSON ("\u0001"): 262,144 of them are
// well over the limit.
TEST(ControlWriter, AMessageOverTheLimitIsRefusedWhereItIsMadeAndTheSessionGoesOn) {
    PausedSession paused;
    LogCapture log;
    const std::string text(262'144, '\x01');
    // The refusal is the return value here, and nothing is queued. The key event after it shows
    // that the writer was not stopped.
    EXPECT_FALSE(paused.session->queue_control(protocol::ClipboardContent{text}));
    EXPECT_TRUE(paused.session->queue_control(protocol::KeyEvent{.usage = 4, .down = false}));
    paused.settle();

    const auto messages = paused.messages_without_pings();
    EXPECT_TRUE(bodies_of<protocol::ClipboardContent>(messages).empty());
    EXPECT_EQ(bodies_of<protocol::KeyEvent>(messages).size(), 1u);
    EXPECT_FALSE(paused.link->closed_at());
    // The envelope around an empty text, measured and not written out. With 6 × 262,144 =
    // 1,572,864 bytes of escaped text added, it gives the size in the log line.
    const std::size_t shell = protocol::encode_control(protocol::ClipboardContent{""}).size();
    const std::string expected = fmt::format(
        "a clipboard message of {} bytes is over the 1048576 bytes of a control message: not sent", shell + 6 * text.size());
    const auto lines = log.events();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const LogCapture::Event& line) {
        return line.level == log::Level::Warn && line.target == "jexclient" && line.message == expected;
    }));
}

// An envelope of exactly `size` bytes: a clipboard message padded with plain text.
std::string envelope_of_size(std::size_t size) {
    const std::string shell = protocol::encode_control(protocol::ClipboardContent{""});
    // Each 'a' takes one byte in JSON, so the padding is the size minus the empty envelope. `size`
    // must not be below the envelope's own, or the unsigned subtraction wraps to a huge count.
    return protocol::encode_control(protocol::ClipboardContent{std::string(size - shell.size(), 'a')});
}

// The limit itself is allowed; the next test takes one byte more.
TEST(ControlWriter, WritesAMessageOfExactlyTheLimit) {
    PausedSession paused;
    const std::string largest = envelope_of_size(kMaxControlMessageBytes);
    ASSERT_EQ(largest.size(), kMaxControlMessageBytes);
    paused.session->queue_encoded_control(largest);
    paused.settle();
    EXPECT_EQ(paused.link->controls().back().bytes.size(), kMaxControlMessageBytes);
    EXPECT_FALSE(paused.link->closed_at());
}

TEST(ControlWriter, AMessageOverTheLimitThatReachesTheWriterEndsTheSession) {
    PausedSession paused;
    LogCapture log;
    // An already encoded message does not meet the size check of queue_control, so the writer's
    // own check is what stops it. There it is fatal, where queue_control merely refuses.
    paused.session->queue_encoded_control(envelope_of_size(kMaxControlMessageBytes + 1));
    // This is queued behind the oversized message and must never be written: the writer stops at
    // the first one it cannot send.
    paused.session->queue_control(protocol::Bye{"later"});
    paused.settle();

    EXPECT_TRUE(paused.link->closed_at());
    EXPECT_TRUE(bodies_of<protocol::Bye>(paused.link->messages()).empty());
    const auto events = paused.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ClientEvent::Ended>(events[0].value));
    const auto lines = log.events();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const LogCapture::Event& line) {
        return line.level == log::Level::Error && line.target == "jexclient" &&
               line.message ==
                   "control writer: a control message is at most 1048576 bytes, this one has 1048577: ending the session";
    }));
}

TEST(ControlWriter, AFailedWriteStopsTheWriterAndLaterMessagesVanish) {
    PausedSession paused;
    paused.link->fail_writes();
    paused.session->queue_control(protocol::Keyframe{});
    paused.settle();
    // The link works again from here, so the second keyframe request is lost because the writer
    // has stopped for good, not because its own write failed.
    paused.link->fail_writes(false);
    paused.session->queue_control(protocol::Keyframe{});
    paused.session->send_input_datagram(protocol::InputDatagram::Wheel{.dx = 0, .dy = -120});
    paused.settle();
    EXPECT_TRUE(bodies_of<protocol::Keyframe>(paused.link->messages()).empty());
    // Datagrams still go, and the session still receives.
    EXPECT_EQ(paused.link->datagrams().size(), 1u);
    paused.push_control(protocol::TextFocus{true});
    // One event, the text focus: a failed write, unlike an oversized message, does not report the
    // session as ended.
    EXPECT_EQ(paused.take_events().size(), 1u);
}

}  // namespace
}  // namespace corvane::client
