#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/xvfb.hpp"

namespace corvane::test {
namespace {

// The X server fixture every display, input and clipboard test stands on: its own server, with
// RandR monitors carved out of the one screen and taken away again.
TEST(XvfbFixture, CarvesAndRemovesMonitors) {
    std::string why;
    auto server = Xvfb::start({.width = 1920, .height = 720}, why);
    if (!server) GTEST_SKIP() << why;
    ASSERT_TRUE(server->set_monitor("LEFT", "1280/340x720/190+0+0", why)) << why;
    ASSERT_TRUE(server->set_monitor("RIGHT", "640/170x720/190+1280+0", why)) << why;

    std::string listed;
    ASSERT_EQ(server->run("xrandr", {"--listmonitors"}, listed), 0) << listed;
    EXPECT_NE(listed.find("Monitors: 2"), std::string::npos) << listed;
    EXPECT_NE(listed.find("LEFT 1280/340x720/190+0+0"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RIGHT 640/170x720/190+1280+0"), std::string::npos) << listed;

    ASSERT_TRUE(server->delete_monitor("RIGHT", why)) << why;
    ASSERT_EQ(server->run("xrandr", {"--listmonitors"}, listed), 0) << listed;
    EXPECT_NE(listed.find("Monitors: 1"), std::string::npos) << listed;
}

TEST(XvfbFixture, ServersOfTwoTestsDoNotMeet) {
    std::string why;
    auto first = Xvfb::start(why);
    if (!first) GTEST_SKIP() << why;
    auto second = Xvfb::start(why);
    ASSERT_TRUE(second) << why;
    EXPECT_NE(first->display(), second->display());
}

// A server as a display manager starts it: a client gets in only with its cookie.
TEST(XvfbFixture, AServerThatNeedsItsCookieRefusesClientsWithoutIt) {
    std::string why;
    auto server = Xvfb::start({.width = 640, .height = 480, .needs_cookie = true}, why);
    if (!server) GTEST_SKIP() << why;
    ASSERT_FALSE(server->auth_file().empty());
    std::string said;
    EXPECT_EQ(server->run("xdpyinfo", {}, said), 0) << said;
    TempFolder home;
    const auto without = run_child(find_program("xdpyinfo"), {}, {{"DISPLAY", server->display()}, {"HOME", home.path().string()}});
    EXPECT_NE(without.exit_code, 0) << without.output();
    EXPECT_NE(without.err.find("unable to open display"), std::string::npos) << without.err;
}

}  // namespace
}  // namespace corvane::test
