#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>

#include "support/child_process.hpp"
#include "support/x_answer_limit.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>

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

// The test's own waits have limits: a server that stops answering fails the wait with words
// and leaves the connection dead, and the server still ends with its fixture.
TEST(XvfbFixture, AServerThatStopsAnsweringFailsTheTestsWaitWithWordsAndStillEnds) {
    std::string why;
    auto server = Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    auto display = LimitedXDisplay::open(server->display(), why, std::chrono::milliseconds(500));
    ASSERT_TRUE(display) << why;
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(
        {
            const auto waiting = display->waiting("a test's question");
            XSync(display->get(), False);
        },
        "did not answer a test's question within 0.5 s: the test cut its connection to it");
    EXPECT_TRUE(display->lost());
    display.reset();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// A program that never ends is ended at the run's limit, and its words say so.
TEST(ChildFixture, AProgramThatNeverEndsIsEndedAtItsLimitWithWords) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_child("/bin/sleep", {"30"}, {}, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_NE(result.err.find("[the test ended /bin/sleep "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("it had not ended, or something it started still held its output, 0.3 s after it started]"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace corvane::test
