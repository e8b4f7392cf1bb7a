/*
 * Runs a real control pipe server inside the test process and talks to it in three ways: through a
 * separate peer process, through send_control_command, and through a bare socket for input the
 * client would never send. Requests change the fixture's state and its fake link, privacy and
 * session, and the cases then compare both the reply and what those recorded. start() has to
 * succeed before anything is sent. Later groups check malformed requests, users who occupy
 * connections without finishing a request, and many clients at once.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/control_client.hpp"
#include "control/control_pipe.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "host/pipe_fixture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using test::PipeFixture;
namespace fs = std::filesystem;

const std::string kPhone(64, 'a');
const std::string kTablet(64, 'b');

// The service's name ignores the device id. Otherwise at most sixteen characters of it are
// appended, and a shorter id such as "12ab" is used whole.
TEST(ControlPipePipeName, ServiceOrTheDeviceIdsFirstSixteenCharacters) {
    const struct {
        bool service;
        std::string device_id;
        std::string name;
    } cases[] = {
        {true, std::string(64, 'f'), "CorvaneHost"},
        {false, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "CorvaneHost-0123456789abcdef"},
        {false, "0123456789abcdef", "CorvaneHost-0123456789abcdef"},
        {false, "12ab", "CorvaneHost-12ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(pipe_name(c.service, c.device_id), c.name) << c.device_id;
}

// The scope follows from an exact, case-sensitive match with the service's name, so "corvanehost"
// is merely a user's pipe.
TEST(ControlPipePipeName, OnlyTheServicesPipeIsTheComputers) {
    EXPECT_EQ(control_pipe_address("CorvaneHost").scope, platform::PipeScope::Machine);
    EXPECT_EQ(control_pipe_address("CorvaneHost-0123456789abcdef").scope, platform::PipeScope::User);
    EXPECT_EQ(control_pipe_address("corvanehost").scope, platform::PipeScope::User);
}

class ControlPipeTest : public PipeFixture {
protected:
    // Sixty-four c's are cut to sixteen, which gives CorvaneHost-cccccccccccccccc, the name the
    // second server's error must show.
    const std::string name = pipe_name(false, std::string(64, 'c'));

    void SetUp() override { ASSERT_TRUE(start(make_state(true, false), name)); }

    // A missing reply is recorded as a failure and replaced by an empty Reply, so the calling case
    // runs on and its later checks may fail as a consequence. Look at the first failure.
    Reply send(const std::string& request) {
        auto answer = peer_send(name, request);
        EXPECT_TRUE(answer.reply) << answer.error;
        return answer.reply.value_or(Reply{});
    }
};

TEST_F(ControlPipeTest, StateAndPairingCommandsFromAnotherProcess) {
    auto reply = send(R"({"t":"state"})");
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.state.host_name, "Desk");
    EXPECT_EQ(reply.state.device_id, std::string(64, 'c'));
    EXPECT_TRUE(reply.state.may_manage);
    EXPECT_FALSE(reply.state.pairing_link);

    reply = send(R"({"t":"begin_pairing"})");
    EXPECT_FALSE(reply.error);
    EXPECT_TRUE(reply.state.pairing_open);
    EXPECT_EQ(reply.state.pairing_link, "corvane://pair?v=1&host=test");

    // The request is put straight into the state, as no device is really pairing; kPhone is now
    // the one waiting for an answer.
    state->set_pending_request(kPhone, "Phone", "123456");
    // Approving a device other than the one waiting is no error, but must not clear the phone's
    // request.
    reply = send(R"({"t":"approve","device_id":")" + kTablet + R"("})");
    EXPECT_FALSE(reply.error);
    ASSERT_TRUE(reply.state.request) << "a request of another device stays";
    EXPECT_EQ(reply.state.request->device_id, kPhone);
    reply = send(R"({"t":"approve","device_id":")" + kPhone + R"("})");
    EXPECT_FALSE(reply.state.request);

    state->set_pending_request(kTablet, "Tablet", "654321");
    reply = send(R"({"t":"deny","device_id":")" + kTablet + R"("})");
    EXPECT_FALSE(reply.error);
    EXPECT_FALSE(reply.state.request);

    // The request is set again so that there is something for the second begin_pairing to drop.
    state->set_pending_request(kPhone, "Phone", "123456");
    reply = send(R"({"t":"begin_pairing"})");
    EXPECT_FALSE(reply.state.request) << "a new pairing window drops the pending request";

    reply = send(R"({"t":"cancel_pairing"})");
    EXPECT_FALSE(reply.error);
    EXPECT_FALSE(reply.state.pairing_open);
    EXPECT_FALSE(reply.state.pairing_link);

    // The mismatched approval of the tablet is in the list too: the id goes to the link whether or
    // not it is the pending one. The second "open" shows that begin_pairing opens anew even while
    // pairing is already open.
    EXPECT_EQ(link->calls, (std::vector<std::string>{"open", "approve " + kTablet, "approve " + kPhone,
                                                     "deny " + kTablet, "open", "close"}));
}

TEST_F(ControlPipeTest, ForgetDisconnectQuitAndRestartReachTheRunLoopAndTheSession) {
    // The phone is listed twice with different times, so forgetting it must remove each entry with
    // that id, not just the first.
    state->set_paired_list({{kPhone, "Phone", 1700000000}, {kTablet, "Tablet", std::nullopt}, {kPhone, "Phone", 1}});
    auto reply = send(R"({"t":"forget","device_id":")" + kPhone + R"("})");
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.state.paired, (std::vector<Device>{{kTablet, "Tablet", std::nullopt}}));

    reply = send(R"({"t":"disconnect"})");
    EXPECT_FALSE(reply.error) << "no session: nothing to do";
    {
        // The server is already running, so the session is swapped in under the fixture's mutex.
        const std::lock_guard lock(mutex);
        session = std::make_shared<test::FakeSession>();
        session->info.client_name = "Laptop";
    }
    reply = send(R"({"t":"disconnect"})");
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(session->byes, std::vector<std::string>{"disconnected at the host"});

    EXPECT_FALSE(send(R"({"t":"quit"})").error);
    EXPECT_FALSE(send(R"({"t":"restart"})").error);
    // Neither disconnect appears here: that command goes to the session directly, while forget,
    // quit and restart are handed to the run loop in the order they were sent.
    EXPECT_EQ(run_loop_requests(), (std::vector<RunLoopRequest>{run_loop_request::Forget{kPhone}, run_loop_request::Quit{},
                                                                run_loop_request::Restart{}}));
}

TEST_F(ControlPipeTest, AForgetTheRunLoopCouldNotSaveIsAnsweredAsAFailureWithTheDeviceStillListed) {
    state->set_paired_list({{kPhone, "Phone", 1700000000}, {kTablet, "Tablet", std::nullopt}});
    {
        // Sets the outcome the run loop gives for saving a forget. The context is put in front of
        // the cause, which makes the reply's text "could not save the paired devices: Permission
        // denied".
        const std::lock_guard lock(mutex);
        forget_saved = fail(Error("Permission denied").context("could not save the paired devices"));
    }
    const auto reply = send(R"({"t":"forget","device_id":")" + kPhone + R"("})");
    EXPECT_EQ(reply.error, "could not save the paired devices: Permission denied");
    // The device may leave the list only once the save has succeeded; otherwise the reply would
    // show it gone although it is still stored.
    EXPECT_EQ(reply.state.paired,
              (std::vector<Device>{{kPhone, "Phone", 1700000000}, {kTablet, "Tablet", std::nullopt}}));
    EXPECT_EQ(run_loop_requests(), (std::vector<RunLoopRequest>{run_loop_request::Forget{kPhone}}));
}

TEST_F(ControlPipeTest, SettingsArePutInForceWithTheDayLimit) {
    const auto reply = send(R"({"t":"settings","settings":{"cover_screens":true,"lock_when_ended":false,"idle_minutes":5000}})");
    EXPECT_FALSE(reply.error);
    // 5000 minutes are cut to 1440, which is 24 * 60, and the request still succeeds. The reply
    // and the privacy side must both see the cut value.
    const Settings expected{.cover_screens = true, .lock_when_ended = false, .idle_minutes = 1440};
    EXPECT_EQ(reply.state.settings, expected);
    EXPECT_EQ(privacy->applied, std::vector<Settings>{expected});
}

TEST_F(ControlPipeTest, ShowPairingIsTheServicesHostsAlone) {
    const auto reply = send(R"({"t":"show_pairing"})");
    EXPECT_EQ(reply.error, "this host is not the service's");
    // A refusal still carries the state, so the caller can show it beside the error.
    EXPECT_EQ(reply.state.host_name, "Desk");
}

TEST_F(ControlPipeTest, ASecondServerOfTheSameNameIsRefused) {
    const auto second = start(make_state(true, false), name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain_text(),
              "the control pipe CorvaneHost-cccccccccccccccc could not be made: Address already in use (os error 98)");
    EXPECT_FALSE(send(R"({"t":"state"})").error) << "the first one serves on";
}

// --- bad input ----------------------------------------------------------------------------

// A client of its own making: sends the bytes, optionally ends its side, and gives all the
// server wrote before it closed (or what came before 10 s, which no case here waits for).
std::string raw_exchange(const fs::path& path, std::string_view bytes, bool end_writing) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the path without its terminator, which the zeroed address already supplies. The path
    // must be shorter than sun_path, as nothing here checks its length.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // MSG_NOSIGNAL makes a send to an already closed peer return an error; without it SIGPIPE
    // would end the whole test program.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // Ends only the sending side, so the server sees the end of the input while its answer can
    // still be read.
    if (end_writing) ::shutdown(fd, SHUT_WR);
    std::string answer;
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
        // A reset counts as closing, because Linux reports one when the server closes with bytes
        // still unread, as it may after an oversized request. The 10 s limit running out gives
        // another errno and fails the check.
        if (got <= 0) {
            EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "the server did not close: " << std::strerror(errno);
            break;
        }
        answer.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

// A state request padded with an ignored member to exactly `size` bytes, its line feed
// included.
std::string state_request_of(std::size_t size) {
    const std::string head = R"({"t":"state","pad":")";
    const std::string tail = "\"}\n";
    // The head is 20 bytes and the tail 3, so 2048 bytes take 2025 x's. A size below 23 would make
    // the unsigned subtraction wrap round.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ControlPipeBadInputTest : public PipeFixture {
protected:
    const std::string name = "CorvaneHost";
    fs::path path;

    void SetUp() override {
        // The deadline is cut to 200 ms so that the silent cases end soon, far inside the 10 s
        // that raw_exchange waits.
        ASSERT_TRUE(start(make_state(true, true), name, {.times = {.connection_deadline = 200ms}}));
        path = platform::local_pipe_path(control_pipe_address(name)).value();
    }

    // A failed ASSERT_TRUE leaves only this helper, so the loop that calls it still goes on to its
    // next case.
    void expect_still_serving() {
        const auto reply = send_control_command(name, command::State{});
        ASSERT_TRUE(reply) << reply.error().chain_text();
        EXPECT_FALSE(reply->error);
    }
};

TEST_F(ControlPipeBadInputTest, EachIsClosedWithoutAReplyAndTheServerServesOn) {
    // Where end_writing is false and the line is unfinished, nothing but the server's deadline can
    // end the exchange. Two commands together are refused as a whole: the first is not served
    // either.
    const struct {
        const char* what;
        std::string bytes;
        bool end_writing;
    } cases[] = {
        {"2049 bytes", state_request_of(2049), false},
        {"garbage", "hello there\n", false},
        {"two commands at once", "{\"t\":\"state\"}\n{\"t\":\"state\"}\n", false},
        {"no line feed, then the end", "{\"t\":\"state\"}", true},
        {"no line feed, and silence past the deadline", "{\"t\":\"state\"}", false},
        {"nothing at all, and silence", "", false},
        {"an unknown command", "{\"t\":\"State\"}\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw_exchange(path, c.bytes, c.end_writing), "") << c.what;
        expect_still_serving();
    }
}

// With the 2049-byte case above, this pins the limit to 2048 bytes, the line feed included.
TEST_F(ControlPipeBadInputTest, ARequestOfExactly2048BytesIsServed) {
    const auto answer = raw_exchange(path, state_request_of(2048), false);
    ASSERT_TRUE(answer.ends_with('\n')) << answer;
    const auto reply = parse_reply(answer);
    ASSERT_TRUE(reply) << answer;
    EXPECT_EQ(reply->state.host_name, "Desk");
    // The first line feed must also be the last byte, so the reply is a single line that a client
    // can read up to its end.
    EXPECT_EQ(answer.find('\n'), answer.size() - 1) << "one line";
}

TEST_F(ControlPipeBadInputTest, ARequestWithCarriageReturnIsServed) {
    EXPECT_TRUE(parse_reply(raw_exchange(path, "{\"t\":\"state\"}\r\n", false)));
}

// --- callers that send nothing -----------------------------------------------------------

class ControlPipeIdleCallersTest : public PipeFixture {};

TEST_F(ControlPipeIdleCallersTest, ALocalUserWhoConnectsAndSendsNothingDoesNotLockTheAdministratorsOut) {
    ASSERT_TRUE(start(make_state(true, true), "CorvaneHost"));
    const auto path = platform::local_pipe_path(control_pipe_address("CorvaneHost")).value();
    // nobody keeps eight connections that each began a request and never end it, connecting
    // again as soon as one is closed: before, they took every place of the pipe, again and again.
    test::BackgroundChild idle(peer_program(), {"--user", "65534", "hold", path.string(), "8"}, child_environment());
    // Waits until the connections are held; asking earlier could succeed merely because the places
    // were still free.
    ASSERT_EQ(idle.read_line(), "holding");
    // The pauses spread the five requests over more than a second, so they also fall among the
    // holder's reconnections and not just on its first eight connections.
    for (int round = 0; round < 5; ++round) {
        const auto reply = send_control_command("CorvaneHost", command::State{});
        ASSERT_TRUE(reply) << round << ": " << reply.error().chain_text();
        EXPECT_FALSE(reply->error);
        EXPECT_EQ(reply->state.host_name, "Desk");
        std::this_thread::sleep_for(300ms);
    }
}

// How long an answer may take: a request that waits for a place a holder gives back waits for
// that holder's request deadline, set far beyond it in these tests, so that this is no measure
// of speed but of whether a request was kept waiting.
constexpr auto kAnswerLimit = 3s;
// A request answered only because a holder's 15 s ran out would overshoot the 3 s limit fivefold,
// so slow machines have room without hiding such a wait.
constexpr ControlPipeTimes kHoldersKeepTheirPlaces{.connection_deadline = 20s, .request_deadline = 15s};

// 20 state requests of administrators, four at a time: the failures, among them answers that
// took longer than the limit.
std::vector<std::string> administrators_unanswered() {
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    std::vector<std::thread> administrators;
    for (int i = 0; i < 4; ++i) {
        administrators.emplace_back([&] {
            for (int request = 0; request < 5; ++request) {
                // Timed from before the connection is made, so waiting to be taken by the server
                // counts as well as waiting for the answer.
                const auto asked = std::chrono::steady_clock::now();
                const auto reply = send_control_command("CorvaneHost", command::State{});
                const auto waited = std::chrono::steady_clock::now() - asked;
                std::string failure;
                // No reply, a reply with an error and a reply with the wrong state all count as
                // failures; a correct one still fails if it came too late.
                if (!reply || reply->error || reply->state.host_name != "Desk") {
                    failure = reply ? write_reply(*reply) : reply.error().chain_text();
                } else if (waited > kAnswerLimit) {
                    failure = fmt::format("answered after {} ms",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
                }
                if (failure.empty()) continue;
                const std::lock_guard lock(failures_mutex);
                failures.push_back(std::move(failure));
            }
        });
    }
    // Joining first means that failures is complete and can be returned without the lock.
    for (auto& administrator : administrators) administrator.join();
    return failures;
}

// Local users keep 64 connections each that each began a request, connecting again as soon as
// one is closed: over their share of the places they are closed as they come, and every
// administrator's request is answered as it comes, none told the host is busy or kept waiting
// for a place a holder gives back; beside one user holding, another ordinary user is answered as
// it comes too, as one account holds no more than its own few places. Before, one user's stream
// of connections held the one client that could wait to be taken, and three users' held every
// place (the pipe then taking no one), so administrators were told the host was busy.
TEST_F(ControlPipeIdleCallersTest, LocalUsersHoldingSixtyFourConnectionsEachLeaveEveryAdministratorAnswered) {
    ASSERT_TRUE(start(make_state(true, true), "CorvaneHost", {.times = kHoldersKeepTheirPlaces}));
    const auto path = platform::local_pipe_path(control_pipe_address("CorvaneHost")).value();
    for (const auto& users : std::vector<std::vector<std::string>>{{"65534"}, {"65534", "65533", "65532"}}) {
        // Declared inside the loop, so one round's holders are destroyed before the next round
        // starts its own.
        std::vector<std::unique_ptr<test::BackgroundChild>> holders;
        for (const auto& user : users) {
            holders.push_back(std::make_unique<test::BackgroundChild>(
                peer_program(), std::vector<std::string>{"--user", user, "hold", path.string(), "64"}, child_environment()));
            ASSERT_EQ(holders.back()->read_line(), "holding") << user;
        }
        EXPECT_EQ(administrators_unanswered(), std::vector<std::string>{}) << users.size() << " users holding";
        // The check of another ordinary user is made only beside a single holder, because user
        // 65533, who asks there, is itself one of the three holders in the second round.
        if (users.size() > 1) continue;
        const auto asked = std::chrono::steady_clock::now();
        const auto other = peer_send("CorvaneHost", R"({"t":"state"})", {"--user", "65533", "--groups", "65533"});
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_TRUE(other.reply) << "another ordinary user: " << other.error;
        EXPECT_LE(waited, kAnswerLimit) << "another ordinary user waited for a place the holder gave back";
    }
}

// --- load ---------------------------------------------------------------------------------

std::size_t open_descriptors() {
    // Iterating the folder opens a descriptor that is counted too. It is there in both counts, so
    // comparing them still works.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class ControlPipeLoadTest : public PipeFixture {};

TEST_F(ControlPipeLoadTest, EightClientsAtOnceAreAllAnsweredOrToldBusyWithoutLeakingDescriptors) {
    // Counted before the server starts, so that whatever the server itself leaves open after
    // stop() shows up as well.
    const auto before = open_descriptors();
    ASSERT_TRUE(start(make_state(true, true), "CorvaneHost"));

    std::atomic<int> answered = 0;
    std::atomic<int> busy = 0;
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                const auto reply = send_control_command("CorvaneHost", command::State{});
                // Each attempt must end in one of two ways: a full answer, or the busy error with
                // exactly this cause. The busy message with any other cause is listed as a
                // failure.
                if (reply && !reply->error && reply->state.host_name == "Desk") {
                    ++answered;
                } else if (!reply && reply.error().message() == kHostBusy &&
                           reply.error().causes() == std::vector<std::string>{"Resource temporarily unavailable (os error 11)"}) {
                    ++busy;
                } else {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back(reply ? write_reply(*reply) : reply.error().chain_text());
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    // The server has to be stopped before the counts below, since its own descriptors and its
    // socket file exist as long as it runs.
    stop();

    // The streamed part is evaluated only if the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // More than eight answers for eight clients shows that serving went on past one answer each.
    // The number told busy depends on timing, so it is recorded but not checked.
    EXPECT_GT(answered.load(), 8);
    RecordProperty("answered", answered.load());
    RecordProperty("busy", busy.load());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(fs::exists(temp.path() / "run" / "corvane" / "CorvaneHost")) << "the socket goes with the server";
}

}  // namespace
}  // namespace corvane::host
