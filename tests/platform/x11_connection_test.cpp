#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "linux/x11_connection.hpp"
#include "support/scoped_environment.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace corvane::platform::x11 {
namespace {

TEST(X11Connection, OpensTheNamedServerOrTheOneInDisplay) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;

    auto named = Connection::open(server->display());
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ((*named)->name(), server->display());

    test::ScopedEnvironment environment;
    environment.set("DISPLAY", server->display());
    auto from_environment = Connection::open();
    ASSERT_TRUE(from_environment) << from_environment.error().message();

    environment.unset("DISPLAY");
    const auto unset = Connection::open();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(), "no X display: DISPLAY is not set");
    const auto missing = Connection::open(":9999");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "the X display :9999 could not be opened");
}

TEST(X11Connection, AProtocolErrorIsTrappedInsteadOfEndingTheProcess) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    auto connection = Connection::open(server->display());
    ASSERT_TRUE(connection);
    auto* display = (*connection)->get();

    ErrorTrap trap(display);
    XMapWindow(display, 0x7fffff);  // no such window
    const auto error = trap.error();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("BadWindow"), std::string::npos) << *error;

    ErrorTrap clean(display);
    XMapWindow(display, (*connection)->root());
    EXPECT_FALSE(clean.error().has_value());
}

// A server that goes away leaves a dead connection behind, not an ended test program.
TEST(X11Connection, ALostServerLeavesTheConnectionDeadInsteadOfEndingTheProcess) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    auto connection = Connection::open(server->display());
    ASSERT_TRUE(connection);
    EXPECT_FALSE((*connection)->lost());

    server.reset();
    XSync((*connection)->get(), False);
    EXPECT_TRUE((*connection)->lost());
    // Further requests on the dead connection come back at once.
    XSync((*connection)->get(), False);
}

// Xlib keeps a broken connection's lock for the thread that saw it break, and a call on any
// other thread waits for ever: letting the connection go from another thread must not.
TEST(X11Connection, ALostConnectionIsLetGoFromAnotherThread) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    auto opened = Connection::open(server->display());
    ASSERT_TRUE(opened);
    std::shared_ptr<Connection> connection = std::move(*opened);
    server->kill_server();
    std::thread([connection] { XSync(connection->get(), False); }).join();
    ASSERT_TRUE(connection->lost());

    auto let_go = std::make_shared<std::promise<void>>();
    auto gone = let_go->get_future();
    std::thread([connection = std::move(connection), let_go]() mutable {
        connection.reset();
        let_go->set_value();
    }).detach();
    // Far beyond what letting go takes; a wait for ever fails here instead of hanging the suite.
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "letting go waits for ever";
}

// libXext keeps one process-wide list of the displays that use its generic event extension,
// which XTest and the like join on a display's first use, and frees it whenever its last display
// closes: displays opened, set up and closed on several threads at once, as a session's threads
// do when the X server comes back, must leave the heap whole. In a process of its own, which a
// broken heap ends.
TEST(X11Connection, DisplaysOpenedAndClosedOnSeveralThreadsAtOnceLeaveTheHeapWhole) {
    constexpr int kRounds = 150;
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    EXPECT_EXIT(
        {
            ::alarm(120);
            std::vector<std::thread> threads;
            for (int thread = 0; thread < 2; ++thread) {
                threads.emplace_back([&] {
                    for (int round = 0; round < kRounds; ++round) {
                        auto opened = Connection::open(server->display());
                        if (!opened) std::_Exit(2);
                        int event_base = 0;
                        int error_base = 0;
                        int major = 0;
                        int minor = 0;
                        if (!XTestQueryExtension((*opened)->get(), &event_base, &error_base, &major, &minor))
                            std::_Exit(3);
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A server that stops answering holds a call that waits for its answer, and an opening, for as
// long as it does: a cut ends both at once as if the server had gone, and opens nothing after it.
// In a process of its own, as a cut is for good.
TEST(X11Connection, ACutEndsTheWaitsOnAServerThatStoppedAnswering) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    EXPECT_EXIT(
        {
            // A wait for ever ends the child, which fails the test rather than hanging it.
            ::alarm(60);
            auto opened = Connection::open(server->display());
            if (!opened) std::_Exit(2);
            std::shared_ptr<Connection> connection = std::move(*opened);
            ::kill(server->pid(), SIGSTOP);
            auto round_trip = std::async(std::launch::async, [connection] { XSync(connection->get(), False); });
            auto opening = std::async(std::launch::async, [&] { return Connection::open(server->display()); });
            // The server never answers while stopped: both still wait.
            if (round_trip.wait_for(std::chrono::milliseconds(300)) != std::future_status::timeout) std::_Exit(3);
            if (opening.wait_for(std::chrono::milliseconds(0)) != std::future_status::timeout) std::_Exit(4);
            cut_connections();
            round_trip.get();
            if (!connection->lost()) std::_Exit(5);
            const auto cut_off = opening.get();
            if (cut_off) std::_Exit(6);
            const auto later = Connection::open(server->display());
            if (later || later.error().message() != "the X display " + server->display() +
                                                        " is no longer reached: the program is ending") {
                std::_Exit(7);
            }
            connection.reset();
            ::kill(server->pid(), SIGCONT);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::kill(server->pid(), SIGCONT);
}

}  // namespace
}  // namespace corvane::platform::x11
