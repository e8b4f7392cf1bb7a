// The start of a session over the fake link: the hello, and the link's events taken once.
#include <gtest/gtest.h>

#include "corvane/protocol/control_codec.hpp"
#include "paused_session.hpp"

namespace corvane::client {
namespace {

using testing::bodies_of;
using testing::PausedSession;

// Nothing runs on the io_context until the poll, so both requests wait while the hello has yet to
// be written. The hello must still come first and carry the viewport of the options (1920x1080),
// not the newer 800x600 one, which follows as a message of its own.
TEST(SessionStart, TheHelloIsTheFirstMessageEvenWithMessagesQueuedRightAfterTheStart) {
    asio::io_context io;
    auto clock = std::make_shared<testing::VirtualSessionClock>();
    auto link = std::make_shared<testing::FakeSessionLink>(clock, clock->start());
    auto started = start_session_on(io.get_executor(), link, PausedSession::default_options(), {.clock = clock});
    ASSERT_TRUE(started);
    // Before any task has run.
    started->session->set_viewport({.width = 800, .height = 600, .scale = 1.0, .layout = "window"});
    started->session->set_quality(3'000'000, std::nullopt);
    // Runs what is ready and returns without waiting. Virtual time stands still here, so the clock
    // task gets no further than its first ping, and the count of four is exact.
    io.poll();

    const auto messages = link->messages();
    ASSERT_EQ(messages.size(), 4u);
    const auto* hello = std::get_if<protocol::ClientHello>(&messages[0]);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, (protocol::ClientHello{
                          .protocol_version = 1,
                          .device_name = "Laptop",
                          .viewport = {.width = 1920, .height = 1080, .scale = 1.5, .layout = "window"},
                          .codecs = {"hevc"},
                          .features = {"displays", "gamepad"},
                          .platform = "windows",
                      }));
    EXPECT_TRUE(std::holds_alternative<protocol::Viewport>(messages[1]));
    EXPECT_TRUE(std::holds_alternative<protocol::StreamQuality>(messages[2]));
    EXPECT_TRUE(std::holds_alternative<protocol::ClockPing>(messages[3]));
}

// Compares the raw bytes, so the order of the keys and the form of the numbers count too. The
// options name no codecs, yet the hello lists hevc, while the unset features and platform leave no
// empty list or null behind.
TEST(SessionStart, NoFeaturesAndNoPlatformLeaveTheirKeysOut) {
    PausedSession paused(ConnectOptions{.device_name = "Tablet", .viewport = {.width = 10, .height = 20, .scale = 2.5, .layout = "fullscreen"}});
    const auto controls = paused.link->controls();
    ASSERT_FALSE(controls.empty());
    const std::string hello(controls[0].bytes.begin(), controls[0].bytes.end());
    EXPECT_EQ(hello,
              R"({"b":{"codecs":["hevc"],"deviceName":"Tablet","protocolVersion":1,)"
              R"("viewport":{"height":20,"layout":"fullscreen","scale":2.5,"width":10}},"t":"hello"})");
}

TEST(SessionStart, ASecondStartOnTheSameLinkGivesNothing) {
    PausedSession paused;
    // The fixture has already started a session on this link, so this call is the second one.
    const auto again = start_session_on(paused.io.get_executor(), paused.link, PausedSession::default_options(),
                                        {.clock = paused.clock});
    EXPECT_FALSE(again);
    // Gives a second session, had one been started, the time to write its hello, which the count
    // below would then show.
    paused.run_for(std::chrono::seconds(1));
    EXPECT_EQ(bodies_of<protocol::ClientHello>(paused.link->messages()).size(), 1u);
}

// The two events must come out in the order they were pushed, and the stream must close after the
// end. The size is asserted first because both entries are read by index.
TEST(SessionStart, TheLinksEndIsTheLastEventAndStopsTheSessionsTasks) {
    PausedSession paused;
    paused.push(link::LinkEvent{link::LinkEvent::Path{link::PathKind::DirectLocal}});
    paused.push(link::LinkEvent{link::LinkEvent::Ended{"closed_by_peer"}});
    const auto events = paused.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ClientEvent::Path>(events[0].value).kind, link::PathKind::DirectLocal);
    EXPECT_EQ(std::get<ClientEvent::Ended>(events[1].value).reason, "closed_by_peer");
    EXPECT_TRUE(paused.events_ended());

    // The clock task has stopped: no more pings, and no waits left.
    const auto written = paused.link->controls().size();
    // Pings wait on the virtual clock, so ten seconds of it would bring out the next one if the
    // task still ran.
    paused.run_for(std::chrono::seconds(10));
    EXPECT_EQ(paused.link->controls().size(), written);
    EXPECT_FALSE(paused.clock->next_deadline());
    // Only the window's handle is left.
    EXPECT_EQ(paused.session.use_count(), 1);
}

// Here the link's events stop without an Ended. The session must make up none of its own: its
// events just close, and its clock task stops as it does after a proper end.
TEST(SessionStart, EventsEndWhenTheLinksEventsEndWithoutAWord) {
    PausedSession paused;
    paused.link->drop_events();
    paused.settle();
    EXPECT_TRUE(paused.take_events().empty());
    EXPECT_TRUE(paused.events_ended());
    EXPECT_FALSE(paused.clock->next_deadline());
}

}  // namespace
}  // namespace corvane::client
