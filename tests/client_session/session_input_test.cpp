// The window's requests, input datagrams, pens and controllers, over the fake link on a clock
// that moves only when the test moves it.
#include <gtest/gtest.h>

#include <cmath>

#include "paused_session.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testing::bodies_of;
using testing::PausedSession;

std::uint16_t sequence_of(const link::Bytes& datagram) {
    // Byte 0 is the kind; bytes 1 and 2 hold the sequence, high byte first, so 1 and 4 give 260.
    // at() throws on a datagram that is too short.
    return static_cast<std::uint16_t>(datagram.at(1) << 8 | datagram.at(2));
}

protocol::HostWelcome welcome_offering(std::vector<std::string> features) {
    return protocol::HostWelcome{.host_name = "Den", .stream = {}, .input_mode = "", .features = std::move(features)};
}

// The controller states sent at or after `from`, with their times.
std::vector<std::pair<Clock::duration, protocol::InputDatagram::GamepadState>> controller_states(const PausedSession& paused,
                                                                                                Clock::duration from) {
    std::vector<std::pair<Clock::duration, protocol::InputDatagram::GamepadState>> out;
    for (const auto& sent : paused.link->datagrams()) {
        // Lets a test leave out what was sent before the change it looks at, such as the state
        // that follows a new connection.
        if (sent.at < from) continue;
        const auto decoded = protocol::decode_datagram(sent.bytes);
        // A datagram that decode_datagram does not read is skipped, so the result may be shorter
        // than the link's own list.
        if (!decoded) continue;
        if (const auto* state = std::get_if<protocol::InputDatagram::GamepadState>(&decoded->body)) out.emplace_back(sent.at, *state);
    }
    return out;
}

TEST(SessionInputRequests, QualityIsHeldToItsLimitsAndAViewportGoesOnlyWhenItChanged) {
    PausedSession paused;
    // Too low on both counts: the bitrate is raised to 500000 and the scale to 0.25. The next call
    // is too high, so 2000000000 becomes 100000000. In the third an infinite scale is treated as
    // none given.
    paused.session->set_quality(100, 0.1);
    paused.session->set_quality(2'000'000'000, 1.0);
    paused.session->set_quality(std::nullopt, INFINITY);
    // The hello's viewport, then a change asked for every frame.
    const protocol::Viewport changed{.width = 800, .height = 600, .scale = 1.0, .layout = "window"};
    // Equal to the viewport already told in the hello, so nothing is sent. Of the three equal
    // changes after it only the first goes out, being compared with the last one sent.
    paused.session->set_viewport(PausedSession::default_options().viewport);
    for (int frame = 0; frame < 3; ++frame) paused.session->set_viewport(changed);
    paused.settle();

    const auto messages = paused.messages_without_pings();
    EXPECT_EQ(bodies_of<protocol::StreamQuality>(messages),
              (std::vector<protocol::StreamQuality>{{.bitrate = 500'000, .scale = 0.25}, {.bitrate = 100'000'000}, {}}));
    EXPECT_EQ(bodies_of<protocol::Viewport>(messages), std::vector<protocol::Viewport>{changed});
}

TEST(SessionInput, PointerPenAndControllerDatagramsShareOneSequence) {
    PausedSession paused;
    paused.push_control(welcome_offering({"gamepad"}));
    paused.session->set_gamepad_connected(0, true, std::nullopt);
    paused.settle();
    const std::size_t before = paused.link->datagrams().size();
    // This state takes a sequence number too, which is why the pointer datagram below is expected
    // one after it.
    ASSERT_EQ(before, 1u) << "the new controller's zero state";

    // Bodies that have calls of their own are not sent as plain input.
    paused.session->send_input_datagram(protocol::InputDatagram::GamepadState{.pad = 0});
    paused.session->send_input_datagram(protocol::InputDatagram::PointerAbsolute{.x = 5, .y = 6});
    paused.session->send_pen_sample(0.5, 0.5, 0.5F, 0, 0, 0);
    paused.session->send_gamepad_state(0, protocol::GamepadReport{.buttons = 1});
    const auto sent = paused.link->datagrams();
    // Four calls but three datagrams: the controller state passed as plain input is refused and
    // uses up no number, as the unbroken sequence below shows.
    ASSERT_EQ(sent.size(), before + 3);
    const std::uint16_t first = sequence_of(sent[before].bytes);
    EXPECT_EQ(first, sequence_of(sent[0].bytes) + 1);
    EXPECT_EQ(sequence_of(sent[before + 1].bytes), first + 1);
    EXPECT_EQ(sequence_of(sent[before + 2].bytes), first + 2);
    EXPECT_EQ(sent[before].bytes.at(0), 2) << "pointer position";
    EXPECT_EQ(sent[before + 1].bytes.at(0), 9) << "pen";
    EXPECT_EQ(sent[before + 2].bytes.at(0), 8) << "controller";
}

TEST(SessionInput, PenNumbersAreHeldToTheirRanges) {
    struct Case {
        double x, y;
        float pressure, tilt_x, tilt_y, twist;
        protocol::PenSample expected;
    };
    // First case: 1.2 is held to 1 and gives 65535, a pressure of 0.5 gives 32767.5 and rounds to
    // 32768, and a twist of -90 wraps to 270. Second case: a twist of 359.6 rounds to 360, which
    // wraps to 0, so the wrap has to come after the rounding.
    const Case cases[] = {
        {1.2, -0.3, 0.5F, -120, 45.4F, -90, {.x = 65535, .y = 0, .pressure = 32768, .tilt_x = -90, .tilt_y = 45, .twist = 270}},
        {0.0, 1.0, 2.0F, 90.5F, -0.4F, 359.6F, {.x = 0, .y = 65535, .pressure = 65535, .tilt_x = 90, .tilt_y = 0, .twist = 0}},
    };
    PausedSession paused;
    for (const Case& c : cases) paused.session->send_pen_sample(c.x, c.y, c.pressure, c.tilt_x, c.tilt_y, c.twist);
    const auto sent = paused.link->datagrams();
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto pen = protocol::decode_pen_datagram(sent[i].bytes);
        ASSERT_TRUE(pen);
        EXPECT_EQ(pen->sample, cases[i].expected) << "case " << i;
    }
}

TEST(SessionInput, APenStateTellsTheLastPenSequenceAndStartsAFreshHistory) {
    PausedSession paused;
    // Pen states travel as control messages and samples as datagrams, so the two can overtake each
    // other. The index in a state tells the host which sample it follows.
    paused.session->send_pen_state(0.5, 0.5, 0, 0, 0, 0, PenFlags{.in_range = true});
    paused.session->send_pen_sample(0.1, 0.1, 0.2F, 0, 0, 0);
    paused.session->send_pen_sample(0.2, 0.2, 0.3F, 0, 0, 0);
    paused.session->send_pen_state(0.2, 0.2, 0.3F, 0, 0, 0, PenFlags{.in_range = true, .contact = true, .eraser = true, .barrel = true});
    paused.session->send_pen_sample(0.3, 0.3, 0.4F, 0, 0, 0);
    paused.settle();

    const auto states = bodies_of<protocol::PenState>(paused.link->messages());
    ASSERT_EQ(states.size(), 2u);
    // The index is the number before the next sample; with 0 still to come that is 65535 in 16
    // bits.
    EXPECT_EQ(states[0].index, 65535) << "no pen datagram yet";
    EXPECT_TRUE(states[0].in_range);
    EXPECT_FALSE(states[0].contact);
    // The two samples before this state were numbered 0 and 1.
    EXPECT_EQ(states[1].index, 1);
    EXPECT_TRUE(states[1].contact && states[1].eraser && states[1].barrel);
    const auto sent = paused.link->datagrams();
    ASSERT_EQ(sent.size(), 3u);
    // The second sample repeats the first in its history, so the loss of one datagram loses no
    // sample.
    EXPECT_EQ(protocol::decode_pen_datagram(sent[1].bytes)->history.size(), 1u);
    const auto after = protocol::decode_pen_datagram(sent[2].bytes);
    // The numbering runs on across the state, from 1 to 2, while the history starts empty: samples
    // from before the state are not repeated after it.
    EXPECT_EQ(after->pen_sequence, 2);
    EXPECT_TRUE(after->history.empty());
}

TEST(SessionInputControllers, NothingGoesOutUntilTheHostOffersControllersThenTheZeroStateAtOnce) {
    PausedSession paused;
    paused.session->set_gamepad_connected(0, true, "Pad");
    // Kept although nothing may be sent yet; the newest report is what goes out once the host
    // offers controllers.
    paused.session->send_gamepad_state(0, protocol::GamepadReport{.buttons = 4});
    // Slot 7 is not taken: the announcements after the welcome list slot 0 alone.
    paused.session->set_gamepad_connected(7, true, std::nullopt);
    paused.run_for(1s);
    EXPECT_TRUE(bodies_of<protocol::GamepadChange>(paused.link->messages()).empty());
    EXPECT_TRUE(paused.link->datagrams().empty());

    paused.push_control(welcome_offering({"gamepad"}));
    EXPECT_EQ(bodies_of<protocol::GamepadChange>(paused.link->messages()),
              (std::vector<protocol::GamepadChange>{{.id = 0, .connected = true, .name = "Pad"}}));
    const auto states = controller_states(paused, 0s);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, 1s) << "at once, not at the controller task's next idle look";
    EXPECT_EQ(states[0].second.pad, 0);
    // The first state carries the buttons reported before the offer, not a blank controller.
    EXPECT_EQ(states[0].second.report.buttons, 4);
}

TEST(SessionInputControllers, AChangedStateGoesOutThreeTimes15MsApartThenAbout100MsApart) {
    PausedSession paused;
    paused.push_control(welcome_offering({"gamepad"}));
    paused.session->set_gamepad_connected(2, true, std::nullopt);
    // Lets the repeats of the connection's own first state run out, so that the times measured
    // below belong to the change.
    paused.run_for(1s);
    const Clock::duration changed_at = paused.elapsed();
    paused.session->send_gamepad_state(2, protocol::GamepadReport{.left_trigger = 200});
    // The same state again changes nothing.
    paused.session->send_gamepad_state(2, protocol::GamepadReport{.left_trigger = 200});
    paused.run_for(350ms);

    std::vector<Clock::duration> times;
    for (const auto& [at, state] : controller_states(paused, changed_at)) {
        EXPECT_EQ(state.report.left_trigger, 200);
        times.push_back(at - changed_at);
    }
    // Looks every 15 ms: the keep-alive goes at the first look 100 ms or more after the last send.
    const std::vector<Clock::duration> expected{0ms, 15ms, 30ms, 135ms, 240ms, 345ms};
    // After the three quick sends the last was at 30 ms, so 100 ms more is 130 and the next look
    // is at 135. From there 235 leads to 240, and 340 to 345.
    EXPECT_EQ(times, expected);

    // Unplugged: announced, and no more states.
    paused.session->set_gamepad_connected(2, false, std::nullopt);
    paused.run_for(1s);
    EXPECT_EQ(bodies_of<protocol::GamepadChange>(paused.link->messages()).back(),
              (protocol::GamepadChange{.id = 2, .connected = false}));
    // The last state went out at 345 ms and the unplugging came at 350 ms, so the next look would
    // be at 360 ms. From there on a full second, many keep-alive periods, stays empty.
    EXPECT_TRUE(controller_states(paused, changed_at + 360ms).empty());
}

}  // namespace
}  // namespace corvane::client
