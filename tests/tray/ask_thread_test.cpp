/*
 * Runs run_ask_loop on its own thread and plays the tray window's part. Commands go in through one
 * thread channel and TrayAnswers come back through another, with a wake callback and a shared live
 * flag beside them. A pace of 10 ms lets polls come during a test, while one of 10 minutes keeps
 * them out, so that what arrives can be traced to its cause. The loop ends when the command sender
 * is dropped, which has to happen before the thread is joined.
 */
#include "ask_thread.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "corvane/host/control_client.hpp"
#include "scripted_tray_host.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::tray {
namespace {

using namespace std::chrono_literals;

// The scripted host and the link must use the same name, or the loop finds no host.
const std::string kAskPipe = "CorvaneHost-00112233aabbccdd";


host::Reply idle_reply() {
    host::Reply reply;
    reply.state.service_connected = true;
    return reply;
}

// Names the command that was asked, not the result, so it works for error answers too.
std::string tag_of(const TrayAnswer& answer) { return std::string(host::command_tag(answer.asked)); }

// The ask thread against a host on a real control pipe in the test's runtime folder.
class AskThread : public ::testing::Test {
protected:
    // Set before a test body makes its host or starts the thread, since both look for the pipe
    // under this folder.
    AskThread() { environment_.set("XDG_RUNTIME_DIR", folder_.path().string()); }

    // Drops the sender first, because the loop ends only then and a join before it would wait on.
    // This also ends the thread when a failed ASSERT leaves the test early; a test that has joined
    // already is passed over.
    ~AskThread() override {
        asks_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Keeps the window's ends of both channels and moves the other ends into the thread. Call it
    // at most once per test: assigning over a thread that is still joinable terminates the
    // program.
    void start(std::optional<host::Command> first, AskTimes times) {
        auto [asks, asks_received] = thread_channel<host::Command>();
        auto [answers_sent, answers] = thread_channel<TrayAnswer>();
        asks_.emplace(std::move(asks));
        answers_.emplace(std::move(answers));
        AskLink link{
            .pipe_name = kAskPipe,
            .asks = std::move(asks_received),
            .answers = std::move(answers_sent),
            .live = live_,
            .wake = [this] { ++wakes_; },
            .first_ask = std::move(first),
            .send = [](std::string_view name, const host::Command& command) {
                return host::exchange_with_host(name, command);
            },
            .times = times,
        };
        // The lambda is mutable because it moves the link out of its own capture.
        thread_ = std::thread([link = std::move(link)]() mutable { run_ask_loop(std::move(link)); });
    }

    // The next answer, waiting for it.
    std::optional<TrayAnswer> next_answer() {
        std::optional<TrayAnswer> answer;
        // try_recv takes the answer off the channel, so the condition stores it while testing it.
        // When the wait runs out, the result stays empty.
        testing::eventually([&] { return (answer = answers_->try_recv()).has_value(); });
        return answer;
    }

    test::TempFolder folder_;
    test::ScopedEnvironment environment_;
    // Optional so that a test can drop the window's end with reset().
    std::optional<ThreadSender<host::Command>> asks_;
    std::optional<ThreadReceiver<TrayAnswer>> answers_;
    std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(false);
    // Atomic because the ask thread counts it up while the test reads it.
    std::atomic<int> wakes_{0};
    std::thread thread_;
};

TEST_F(AskThread, TheFirstAskGoesFirstAndEveryAnswerWakesTheWindow) {
    testing::ScriptedTrayHost host(kAskPipe, idle_reply());
    start(host::command::Forget{"ab"}, AskTimes{.live_poll = 10ms, .idle_poll = 10ms});
    const auto first = next_answer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->asked, host::Command(host::command::Forget{"ab"}));
    ASSERT_TRUE(std::holds_alternative<host::Reply>(first->result));
    EXPECT_EQ(std::get<host::Reply>(first->result), idle_reply());
    const auto poll = next_answer();
    ASSERT_TRUE(poll);
    EXPECT_EQ(tag_of(*poll), "state");
    // A lower bound, since further polls may have been answered by now.
    EXPECT_GE(wakes_.load(), 2);
    EXPECT_EQ(host.commands().at(0), "forget");
}

TEST_F(AskThread, ACommandQueuedDuringAnExchangeGoesOutRightAfterIt) {
    testing::ScriptedTrayHost host(kAskPipe, idle_reply());
    // Held before the thread starts, or the first exchange could be over before the two commands
    // are queued.
    host.hold();
    // Polls only while live: the one exchange in flight is the first ask's.
    start(host::command::State{}, AskTimes{.live_poll = 10min, .idle_poll = 10min});
    // Once the host has the first command, its exchange is open, so both sends below fall inside
    // it.
    ASSERT_TRUE(testing::eventually([&] { return host.commands().size() == 1; }));
    asks_->send(host::command::Forget{"cd"});
    asks_->send(host::command::Disconnect{});
    host.release();
    std::vector<std::string> tags;
    for (int i = 0; i < 3; ++i) {
        const auto answer = next_answer();
        ASSERT_TRUE(answer);
        tags.push_back(tag_of(*answer));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"state", "forget", "disconnect"}));
    // The host saw the same three commands in the same order, so none was lost, repeated or
    // overtaken.
    EXPECT_EQ(host.commands(), tags);
}

TEST_F(AskThread, ALiveFlagMakesItPollAtTheShortPace) {
    testing::ScriptedTrayHost host(kAskPipe, idle_reply());
    // Set before the thread starts, so that the loop's first look at the flag finds it true.
    live_->store(true);
    // The idle pace is longer than the test: only the live pace can bring these polls.
    start(std::nullopt, AskTimes{.live_poll = 10ms, .idle_poll = 10min});
    EXPECT_TRUE(testing::eventually([&] { return host.commands().size() >= 3; }));
}

TEST_F(AskThread, AHostThatIsGoneGivesErrorAnswersUntilItIsBack) {
    start(std::nullopt, AskTimes{.live_poll = 10ms, .idle_poll = 10ms});
    const auto missing = next_answer();
    ASSERT_TRUE(missing);
    ASSERT_TRUE(std::holds_alternative<std::string>(missing->result));
    EXPECT_TRUE(std::get<std::string>(missing->result).starts_with("the Corvane host is not running"))
        << std::get<std::string>(missing->result);

    testing::ScriptedTrayHost host(kAskPipe, idle_reply());
    // Error answers queued before the host came up are taken and dropped one by one until a reply
    // appears.
    EXPECT_TRUE(testing::eventually([&] {
        const auto answer = answers_->try_recv();
        return answer && std::holds_alternative<host::Reply>(answer->result);
    }));
}

// A host that holds its pipe and does not answer: the answer says since when, by the host's own
// mark where it keeps one (else when it was asked), and whether it is the service's own host.
TEST_F(AskThread, ASilentHostsAnswerSaysSinceItsMarkAndWhoseHostItIs) {
    // A fixed time rather than the current one, so the answer can match it only by taking it from
    // silent_host.
    const auto mark = std::chrono::system_clock::time_point(std::chrono::seconds(1797446412));
    // Builds the link by hand because start() has no way to pass another send or a silent_host.
    auto [asks, asks_received] = thread_channel<host::Command>();
    auto [answers_sent, answers] = thread_channel<TrayAnswer>();
    asks_.emplace(std::move(asks));
    answers_.emplace(std::move(answers));
    std::atomic<int> marks_asked{0};
    AskLink link{
        .pipe_name = "CorvaneHost",
        .asks = std::move(asks_received),
        .answers = std::move(answers_sent),
        .live = live_,
        .wake = {},
        .first_ask = host::command::State{},
        .send = [](std::string_view, const host::Command&) -> Result<host::HostReply> {
            // No pipe is opened here; the error's kHostSilent text stands for the silence.
            return fail(Error(std::string(host::kHostSilent), {"nothing came within 500 ms"}));
        },
        .times = AskTimes{.live_poll = 10min, .idle_poll = 10min},
        .silent_host = [&](std::string_view pipe) {
            ++marks_asked;
            EXPECT_EQ(pipe, "CorvaneHost");
            return host::SilentHost{.last_answering = mark, .service_host = true};
        },
    };
    thread_ = std::thread([link = std::move(link)]() mutable { run_ask_loop(std::move(link)); });
    const auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->unanswered_since, mark);
    EXPECT_TRUE(answer->silent_service_host);
    EXPECT_FALSE(answer->why_no_host);
    EXPECT_EQ(marks_asked.load(), 1);
    // Joined here rather than in the fixture, because silent_host refers to locals of this test
    // that go before the fixture does.
    asks_.reset();
    thread_.join();
}

TEST_F(AskThread, TheThreadEndsWhenTheWindowDropsItsEnd) {
    testing::ScriptedTrayHost host(kAskPipe, idle_reply());
    start(std::nullopt, AskTimes{.live_poll = 10min, .idle_poll = 10min});
    asks_.reset();
    thread_.join();
    // With no first ask and a pace of 10 minutes, the loop was still waiting when the sender went,
    // so it ended without a single exchange.
    EXPECT_TRUE(host.commands().empty());
}

}  // namespace
}  // namespace corvane::tray
