#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "linux/x11_connection.hpp"
#include "support/eventually.hpp"
#include "support/scoped_environment.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace corvane::platform::x11 {
namespace {

sockaddr_un local_address(const std::string& name, bool abstract, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t skip = abstract ? 1 : 0;  // sun_path[0] = 0: abstract
    std::memcpy(address.sun_path + skip, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size());
    return address;
}

// A display of its own in front of a real server, for one client. With `passed` given, it lets
// the server greet the client, lets the client's first `passed` writes after that through, and
// breaks the connection at the next, as a server that goes away just then does; without, it
// relays every write until `stop_reading`.
class ServerRelay {
public:
    ServerRelay(const std::string& server_display, std::optional<int> passed)
        : server_(server_display.substr(1)), passed_(passed) {
        // A number far above the test servers' own, whose abstract socket name is free.
        for (int number = 700; number < 1000 && display_.empty(); ++number) {
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            socklen_t length = 0;
            const auto address = local_address("/tmp/.X11-unix/X" + std::to_string(number), true, length);
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(listener, 4) == 0) {
                listener_ = listener;
                display_ = ":" + std::to_string(number);
            } else {
                ::close(listener);
            }
        }
        if (listener_ >= 0) relay_ = std::thread([this] { relay_one(); });
    }
    ~ServerRelay() {
        ending_.set_value();
        ::shutdown(listener_, SHUT_RDWR);
        if (relay_.joinable()) relay_.join();
        ::close(listener_);
    }
    ServerRelay(const ServerRelay&) = delete;
    ServerRelay& operator=(const ServerRelay&) = delete;

    // ":N", or empty when no number was free.
    const std::string& display() const { return display_; }

    // Shuts the relay's reading side toward the client, as a server that reads no more: the
    // client's next write fails with EPIPE, and raises SIGPIPE.
    void stop_reading() { ::shutdown(client_.load(), SHUT_RD); }

private:
    void relay_one() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        client_ = client;
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const auto address = local_address("/tmp/.X11-unix/X" + server_, false, length);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            std::thread answers([&] {
                std::vector<char> bytes(64 * 1024);
                for (ssize_t got; (got = ::recv(server, bytes.data(), bytes.size(), 0)) > 0;)
                    ::send(client, bytes.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
            });
            // The client's greeting, then its writes as Xlib makes them, each waiting for answers.
            std::vector<char> bytes(64 * 1024);
            for (int write = 0; !passed_ || write <= *passed_; ++write) {
                const auto got = ::recv(client, bytes.data(), bytes.size(), 0);
                if (got <= 0) break;
                ::send(server, bytes.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
            }
            if (passed_) {
                ::recv(client, bytes.data(), bytes.size(), 0);
                ::shutdown(client, SHUT_RDWR);
            } else {
                ending_.get_future().wait();
            }
            ::shutdown(server, SHUT_RDWR);
            answers.join();
        }
        ::close(server);
        ::close(client);
    }

    std::string server_;  // the real server's number
    std::optional<int> passed_;
    std::string display_;
    int listener_ = -1;
    std::atomic<int> client_{-1};
    std::promise<void> ending_;
    std::thread relay_;
};

// Two threads that each open a display of the server, set XTest up on it and close it again,
// `rounds` times; the process ends with a code above 1 when one fails.
void open_set_up_and_close_on_two_threads(const std::string& display_name, int rounds) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 2; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                auto opened = Connection::open(display_name);
                if (!opened) std::_Exit(2);
                int event_base = 0;
                int error_base = 0;
                int major = 0;
                int minor = 0;
                if (!XTestQueryExtension((*opened)->get(), &event_base, &error_base, &major, &minor)) std::_Exit(3);
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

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
            open_set_up_and_close_on_two_threads(server->display(), kRounds);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Whether the thread waits in the kernel on a futex, as a thread blocked on a mutex or a condition
// variable does (its /proc entry names the system call it is in).
bool waits_on_futex(pid_t thread) {
    std::ifstream syscall(fmt::format("/proc/self/task/{}/syscall", thread));
    long number = -1;
    return static_cast<bool>(syscall >> number) && number == SYS_futex;
}

// The turn is the process's alone: a second turn waits while the first is held and goes in once
// it is given back. The second's thread is seen waiting in the kernel before the test looks
// whether it went in; a turn that does not wait goes in at once, and is seen to.
TEST(X11Connection, ASecondTurnWaitsWhileTheFirstIsHeld) {
    std::optional<DisplayTurn> first;
    first.emplace();
    ASSERT_TRUE(first->taken());
    std::atomic<pid_t> second_thread{0};
    std::atomic<bool> second_in{false};
    std::thread second([&] {
        second_thread = ::gettid();
        const DisplayTurn turn;
        second_in = turn.taken();
    });
    const bool settled = test::eventually([&] {
        const pid_t thread = second_thread;
        return second_in || (thread != 0 && waits_on_futex(thread));
    });
    EXPECT_TRUE(settled) << "the second turn neither went in nor waited";
    EXPECT_FALSE(second_in) << "the second turn went in while the first was held";
    first.reset();
    second.join();
    EXPECT_TRUE(second_in) << "the second turn was taken once the first was given back";
}

// The server goes away after its greeting, at each of the first questions Xlib and the set-up ask
// as a display opens: the opening fails, or gives a display that is found lost, and the process
// goes on opening, setting up and closing displays on several threads. Inside XOpenDisplay,
// Xlib's own exit handler ends the process; and when the set-up's question to the generic event
// extension finds no answer, libXext frees the display's entry on its list but leaves it there.
TEST(X11Connection, AServerThatGoesAwayAsADisplayOpensFailsThatOpeningAlone) {
    constexpr int kLastWrite = 12;  // beyond the opening's and the set-up's questions
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    EXPECT_EXIT(
        {
            ::alarm(120);
            for (int passed = 0; passed <= kLastWrite; ++passed) {
                const ServerRelay gone(server->display(), passed);
                if (gone.display().empty()) std::_Exit(4);  // no free display number
                const auto opened = Connection::open(gone.display());
                const auto refused = [&](const char* text) {
                    return opened.error().message() == fmt::format("the X display {} {}", gone.display(), text);
                };
                if (!opened && !refused("went away while it was opened") && !refused("could not be opened"))
                    std::_Exit(5);
                open_set_up_and_close_on_two_threads(server->display(), 10);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A server that stops reading (its socket's reading side shut) fails the next request as a server
// that went away does: the write that finds it raises SIGPIPE, which by default ends the process.
// In a process of its own.
TEST(X11Connection, AServerThatStopsReadingLeavesTheConnectionDeadInsteadOfEndingTheProcess) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    EXPECT_EXIT(
        {
            ::alarm(60);
            ServerRelay relay(server->display(), std::nullopt);
            if (relay.display().empty()) std::_Exit(4);  // no free display number
            auto opened = Connection::open(relay.display());
            if (!opened) std::_Exit(2);
            relay.stop_reading();
            XNoOp((*opened)->get());
            XSync((*opened)->get(), False);
            if (!(*opened)->lost()) std::_Exit(3);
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

// A server that does not greet within the limit fails the opening with words that say so, and an
// opening after it, which waits for the process's turn the first still holds, fails at its own
// limit; once the server greets, the turn is free again. In a process of its own, as an opening
// left behind stays with its process.
TEST(X11Connection, AServerThatDoesNotGreetFailsTheOpeningAtItsLimit) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    EXPECT_EXIT(
        {
            ::alarm(60);
            ::kill(server->pid(), SIGSTOP);
            const auto started = std::chrono::steady_clock::now();
            const auto first = Connection::open(server->display(), std::chrono::milliseconds(500));
            if (first || first.error().message() != "the X display " + server->display() +
                                                        " did not answer within 0.5 s: its X server may be stopped or hung") {
                std::_Exit(2);
            }
            const auto second = Connection::open(server->display(), std::chrono::milliseconds(500));
            if (second || second.error().message() !=
                              "the X display " + server->display() +
                                  " could not be opened: an earlier opening in this program has waited for its X server's "
                                  "greeting for longer than 0.5 s") {
                std::_Exit(3);
            }
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) std::_Exit(4);
            ::kill(server->pid(), SIGCONT);
            const auto after = Connection::open(server->display());
            std::_Exit(after && !(*after)->lost() ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
    ::kill(server->pid(), SIGCONT);
}

}  // namespace
}  // namespace corvane::platform::x11
