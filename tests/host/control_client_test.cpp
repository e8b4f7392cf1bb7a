#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/control_client.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "host/pipe_fixture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using test::PipeFixture;
namespace fs = std::filesystem;

const std::string kUserPipe = "CorvaneHost-0123456789abcdef";

class ControlClientTest : public PipeFixture {
protected:
    fs::path path_of(const std::string& name) { return platform::local_pipe_path(control_pipe_address(name)).value(); }

    // Both pipe folders, open to every user: who answers is left to each case.
    void open_pipe_folders() {
        for (const auto& name : {std::string("CorvaneHost"), kUserPipe}) {
            const auto folder = path_of(name).parent_path();
            fs::create_directories(folder);
            for (auto at = folder; at != temp.path(); at = at.parent_path()) fs::permissions(at, fs::perms::all);
        }
    }
};

TEST_F(ControlClientTest, WithNoHostItFailsAtOnce) {
    const auto reply = send_control_command(kUserPipe, command::State{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "the Corvane host is not running");
    // The socket looked for is named.
    EXPECT_EQ(reply.error().causes(), (std::vector<std::string>{"could not connect to " + path_of(kUserPipe).string(),
                                                                "No such file or directory (os error 2)"}));
}

TEST_F(ControlClientTest, APipeThatStaysBusyFailsOnceTheLimitHasPassed) {
    open_pipe_folders();
    const auto path = path_of(kUserPipe);
    // A server that takes no one: its one waiting place is filled, so every further client
    // finds it busy.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 0), 0);
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const auto reply = send_control_command(kUserPipe, command::State{}, {.busy_retry = 5ms, .busy_limit = 50ms});
    ASSERT_FALSE(reply);
    // It is running: it is busy, which is not the same as no host.
    EXPECT_EQ(reply.error().chain_text(),
              "the Corvane host is busy: it takes no more callers now: could not connect to " + path.string() +
                  ": Resource temporarily unavailable (os error 11)");
    ::close(waiting);
    ::close(server);
}

// A host that is stopped (SIGSTOP) or hung still holds its pipe: the connection is made and the
// command written, and no answer comes. The caller (`devices`, the tray's asking thread, the
// window's poll) is told so instead of waiting for good.
TEST_F(ControlClientTest, AHostThatTakesTheCommandAndNeverAnswersFailsOnceTheAnswerLimitHasPassed) {
    open_pipe_folders();
    const auto path = path_of("CorvaneHost");
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 4), 0);

    // The call runs on a thread of its own: should the limit not hold, the test fails within
    // seconds, naming the fault, rather than waiting with the call for good. Closing the listener
    // then resets the waiting connection, which ends the call.
    auto asked = std::make_shared<std::promise<Result<Reply>>>();
    auto answered = asked->get_future();
    std::thread([asked] {
        asked->set_value(send_control_command("CorvaneHost", command::State{}, {.answer_limit = 100ms}));
    }).detach();
    const bool returned = answered.wait_for(10s) == std::future_status::ready;
    ::close(server);
    ASSERT_TRUE(returned) << "send_control_command still waits for an answer 10 s after it wrote its command: "
                             "the answer limit of 100 ms did not end the wait";
    const auto reply = answered.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().chain_text(),
              "the Corvane host did not answer: it may be stopped or hung: nothing came within 100 ms");
}

TEST_F(ControlClientTest, AHostThatRefusesGivesASuccessfulReplyWithItsText) {
    ASSERT_TRUE(start(make_state(true, true), "CorvaneHost"));
    const auto reply = send_control_command("CorvaneHost", command::Quit{});
    ASSERT_TRUE(reply) << reply.error().chain_text();
    EXPECT_EQ(reply->error, "the system service keeps this host running: stop the service instead");
    EXPECT_TRUE(run_loop_requests().empty());
}

// The group whose members count as administrators.
std::string sudo_group() {
    const auto* group = ::getgrnam("sudo");
    return group ? std::to_string(group->gr_gid) : "27";
}

// Who listens on the pipe (a pipe_peer of that user), and who asks: the owner is trusted when
// the request goes out, which the listener answers by closing, so that the client reports an
// empty answer; otherwise the client refuses before it sends anything.
TEST_F(ControlClientTest, TheOwnerDecidesWhetherTheAnswerIsTrusted) {
    open_pipe_folders();
    const struct {
        const char* what;
        std::optional<std::string> listener;  // the user; none: root
        std::string pipe;
        std::vector<std::string> client;  // pipe_peer's words for the client's user
        bool trusted;
    } cases[] = {
        {"root's service pipe, asked by a user", std::nullopt, "CorvaneHost", {"--user", "1001"}, true},
        {"root's user pipe, asked by root", std::nullopt, kUserPipe, {}, true},
        {"a user's own pipe, asked by that user", "1001", kUserPipe, {"--user", "1001"}, true},
        {"a user's own pipe, asked by that user as an administrator", "1001", kUserPipe,
         {"--user", "1001", "--groups", "1001," + sudo_group()}, false},
        {"a user's pipe, asked by root", "1001", kUserPipe, {}, false},
        {"a user's pipe, asked by another user", "1001", kUserPipe, {"--user", "1002"}, false},
        {"the service's name, owned by a user, asked by that user", "1001", "CorvaneHost", {"--user", "1001"}, false},
        {"the service's name, owned by a user, asked by root", "1001", "CorvaneHost", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> listen_words;
        if (c.listener) listen_words = {"--user", *c.listener};
        listen_words.insert(listen_words.end(), {"listen", path_of(c.pipe).string()});
        test::BackgroundChild listener(peer_program(), listen_words, child_environment());
        ASSERT_EQ(listener.read_line(), "ready");

        const auto answer = peer_send(c.pipe, R"({"t":"state"})", c.client);
        if (c.trusted) {
            // The JSON reader's own words about an empty input follow.
            EXPECT_TRUE(answer.error.starts_with("the host's answer was not understood: ")) << answer.error;
            EXPECT_NE(answer.error.find("unexpected end of input"), std::string::npos) << answer.error;
        } else {
            EXPECT_EQ(answer.error, "what answers as the Corvane host is not one: it was started by someone else");
        }
    }
}

}  // namespace
}  // namespace corvane::host
