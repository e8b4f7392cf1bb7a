// The hand-off between the window's input and the client session: the pen's strokes and its
// leaving, and nothing at all while the window holds its input back.
#include <gtest/gtest.h>

#include "client_window/session_fixture.hpp"
#include "window/input_routing.hpp"

namespace corvane::client::testing {
namespace {

class InputHandoff : public SessionTest {};

PenState pen_at(double x, double y, bool contact) {
    return PenState{.x = x, .y = y, .pressure = contact ? 0.5f : 0.0f, .in_range = true, .contact = contact};
}

// A touch starts a stroke, a move is a sample, lifting changes the flags, and leaving the range
// is told once.
TEST_F(InputHandoff, APenLeavingTheRangeIsToldOnce) {
    start_session();
    welcome({"pen"});
    frame();
    host_receives();
    SessionView& view = *session();
    ClientSession& client = *view.client_session;
    sync_pen(view.input, pen_at(0.25, 0.5, true), client);
    sync_pen(view.input, pen_at(0.3, 0.5, true), client);
    sync_pen(view.input, pen_at(0.3, 0.5, true), client);
    const auto touched = host_receives().all<protocol::PenState>();
    ASSERT_EQ(touched.size(), 1u) << "the move is a sample, the same place nothing";
    EXPECT_TRUE(touched[0].in_range && touched[0].contact);
    EXPECT_EQ(touched[0].x, 16384);

    sync_pen(view.input, std::nullopt, client);
    sync_pen(view.input, std::nullopt, client);
    const auto left = host_receives().all<protocol::PenState>();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left[0].in_range);
    EXPECT_FALSE(left[0].contact);
    EXPECT_NEAR(left[0].x, 0.3 * 65535, 1.0) << "at the last place";
}

TEST_F(InputHandoff, HeldBackInputSendsNothingAndReleasingNothingSendsNothing) {
    start_session();
    welcome({"pen", "mouse", "hostKeys"});
    frame();
    host_receives();
    SessionView& view = *session();
    ClientSession& client = *view.client_session;
    release_all_input(view.input, client);
    EXPECT_TRUE(host_receives().only_timed_controls()) << "nothing held";

    view.input.input_suspended = true;
    EXPECT_FALSE(route_key(view.input, 4, true, client));
    route_pointer_event(view.input, RoutedInput{PositionInput{0.5, 0.5}}, client);
    sync_pen(view.input, pen_at(0.5, 0.5, true), client);
    const auto received = host_receives();
    EXPECT_TRUE(received.only_timed_controls());
    EXPECT_TRUE(received.all_datagrams<protocol::InputDatagram::PointerAbsolute>().empty());
    EXPECT_FALSE(view.input.last_pen);
}

}  // namespace
}  // namespace corvane::client::testing
