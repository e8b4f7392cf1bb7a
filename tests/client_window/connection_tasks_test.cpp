// The connect and reconnect tasks on the link runtime, against scripted outcomes whose waits take
// no time: what they try, what they wait, and what they report to the window.
#include <gtest/gtest.h>

#include "client_window/window_fixture.hpp"
#include "corvane/base/overloaded.hpp"
#include "window/connection_tasks.hpp"

namespace corvane::client::testing {
namespace {

using namespace std::chrono_literals;
using Kind = link::ConnectError::Kind;

// The window's events of one task, as short words: "waking", "reconnecting N", "connected",
// "failed: TEXT".
std::vector<std::string> words_of(Receiver<AppEvent>& events) {
    // The events are taken without waiting, so this must run after the task has finished: an event
    // sent later would be missed, and the loop ends at the first empty read.
    std::vector<std::string> words;
    while (auto event = events.try_recv()) {
        std::visit(Overloaded{
                       [&](app_event::Connected& e) {
                           // A text in the outcome is a failure; whatever else it holds counts as
                           // connected, which is why the null session of success() still reads as
                           // "connected".
                           if (auto* text = std::get_if<std::string>(&e.outcome)) words.push_back("failed: " + *text);
                           else words.push_back("connected");
                       },
                       [&](app_event::Waking&) { words.push_back("waking"); },
                       [&](app_event::Reconnecting& e) { words.push_back(fmt::format("reconnecting {}", e.attempt)); },
                       [&](auto&) { words.push_back("other"); },
                   },
                   event->value);
    }
    return words;
}

link::ConnectResult failure(link::ConnectError error) { return std::unexpected(std::move(error)); }
// A session for the window; the tasks only hand it on.
link::ConnectResult success() { return std::shared_ptr<link::LinkSession>(); }

// Runs one task at a time to its end and gives back its events as words. What the task tried and
// waited stays in connections_, which adds up over the runs of one test; a test that runs twice or
// more assigns a fresh script in between so that its counts start at zero.
class ConnectionTasks : public ::testing::Test {
protected:
    std::vector<std::string> run_connect(const HostEntry& entry) {
        auto [tx, rx] = unbounded_channel<AppEvent>();
        ConnectJob job{entry, Secret<32>(), "Laptop", false, true, AppEventSender(std::move(tx), repainter_)};
        // Blocks until the task is done, so words_of finds the whole sequence in the channel.
        runtime_.block_on(connect_task(std::move(job), connections_.steps()));
        return words_of(rx);
    }

    std::vector<std::string> run_reconnect(const HostEntry& entry) {
        auto [tx, rx] = unbounded_channel<AppEvent>();
        ConnectJob job{entry, Secret<32>(), "Laptop", false, false, AppEventSender(std::move(tx), repainter_)};
        runtime_.block_on(reconnect_task(std::move(job), connections_.steps()));
        return words_of(rx);
    }

    // A host with wake information. Without a token no wake request goes to the service, and only
    // magic packets can start the wake rounds.
    static HostEntry wakeable(std::optional<std::string> token) {
        auto entry = saved_host(std::string(64, 'b'), "Den");
        entry.wake = protocol::WakeInfo{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = "192.168.1.20", .token = std::move(token)};
        return entry;
    }

    // An attempt with no queued answer fails as offline; several tests queue nothing and rely on
    // that.
    ScriptedConnections connections_;
    std::shared_ptr<test::RecordingRepainter> repainter_ = std::make_shared<test::RecordingRepainter>();
    // Declared last and so destroyed first, while connections_ and repainter_ still exist.
    Runtime runtime_{RuntimeOptions{.name = "corvane-link", .workers = 2}};
};

TEST_F(ConnectionTasks, AnOfflineHostWithoutWakeInformationGetsOneAttempt) {
    EXPECT_EQ(run_connect(saved_host(std::string(64, 'b'), "Den")),
              std::vector<std::string>{"failed: the host is offline"});
    ASSERT_EQ(connections_.attempts().size(), 1u);
    EXPECT_TRUE(connections_.attempts()[0].relay);
    EXPECT_TRUE(connections_.sleeps().empty());
    EXPECT_GE(repainter_->requests(), 1u) << "each report asks for a frame";
}

// A wake round needs a magic packet that left or a wake request that was accepted. With neither,
// the task stops after its first attempt: no "waking", no wait, and the report carries that
// attempt's error, not the wake request's.
TEST_F(ConnectionTasks, NoWakeSignalMeansNoWaking) {
    struct Case {
        const char* what;
        std::expected<bool, link::ConnectError> wake;
    };
    // No magic packet left in any case: no interface on the host's subnet, or no socket, or
    // every send failed.
    const Case cases[] = {
        {"no wake key", false},
        {"the service refused", std::unexpected(link::ConnectError::rejected("forbidden"))},
        {"the service is unreachable", std::unexpected(link::ConnectError::service_unreachable("refused"))},
    };
    for (const Case& c : cases) {
        ScriptedConnections fresh;
        // Clears the counts of the case before, so each 1 below belongs to this case alone.
        connections_ = fresh;
        // A timeout rather than the script's default of offline, so the reported text shows that
        // it comes from this attempt.
        connections_.answer(failure(link::ConnectError::timed_out()));
        connections_.magic_packets(false);
        connections_.wake_answers(c.wake);
        EXPECT_EQ(run_connect(wakeable(std::string(64, 'f'))), std::vector<std::string>{"failed: timed out"}) << c.what;
        EXPECT_EQ(connections_.attempts().size(), 1u) << c.what;
        EXPECT_EQ(connections_.wake_requests(), 1u) << c.what;
        EXPECT_TRUE(connections_.sleeps().empty()) << c.what;
    }
}

// The paused clock moves on only by the task's own waits: each attempt's time on it is the sum of
// the waits before it.
TEST_F(ConnectionTasks, OnAPausedClockTheWakeRoundsTryAgainAfterEachWait) {
    connections_.magic_packets(true);
    const auto words = run_connect(wakeable(std::nullopt));
    // Eight rounds give eight "waking" but nine attempts, as the first attempt comes before any
    // waking.
    const std::vector<std::string> expected{"waking", "waking", "waking", "waking", "waking",
                                            "waking", "waking", "waking", "failed: the host is offline"};
    EXPECT_EQ(words, expected);
    std::vector<std::chrono::milliseconds> times;
    for (const auto& attempt : connections_.attempts()) times.push_back(attempt.at);
    // The waits between the attempts are 3, 3, 4, 5, 6, 8, 8 and 8 s, 45 s together.
    EXPECT_EQ(times, (std::vector<std::chrono::milliseconds>{0s, 3s, 6s, 10s, 15s, 21s, 29s, 37s, 45s}));
}

// Unlike connecting, reconnecting pauses before its first attempt too: pauses of 0.5, 1, 2, 4 and
// 8 s put the attempts at 0.5, 1.5, 3.5, 7.5 and 15.5 s.
TEST_F(ConnectionTasks, OnAPausedClockReconnectingTriesAfterEachPause) {
    run_reconnect(saved_host(std::string(64, 'b'), "Den"));
    std::vector<std::chrono::milliseconds> times;
    for (const auto& attempt : connections_.attempts()) times.push_back(attempt.at);
    EXPECT_EQ(times, (std::vector<std::chrono::milliseconds>{500ms, 1500ms, 3500ms, 7500ms, 15500ms}));
}

TEST_F(ConnectionTasks, AHostThatAnswersOnTheThirdAttemptWasWokenTwice) {
    connections_.magic_packets(true);
    // The service answers but does not accept, so the request is made again in the next round; the
    // magic packets are what keeps the rounds going.
    connections_.wake_answers(false);
    connections_.answer(failure(link::ConnectError::host_offline()));
    connections_.answer(failure(link::ConnectError::timed_out()));
    connections_.answer(success());
    // Attempt one fails as offline, then waking and 3 s; attempt two times out, then waking and 3
    // s; attempt three connects. Both kinds of failure lead to a wake round.
    EXPECT_EQ(run_connect(wakeable(std::string(64, 'f'))), (std::vector<std::string>{"waking", "waking", "connected"}));
    EXPECT_EQ(connections_.sleeps(), (std::vector<std::chrono::milliseconds>{3s, 3s}));
    EXPECT_EQ(connections_.wake_requests(), 2u) << "asked in the first two rounds while not accepted";
}

TEST_F(ConnectionTasks, TheWakeRequestIsMadeOnceAcceptedAndNeverWithoutAToken) {
    // No magic packet leaves here, so the one accepted request alone must carry all eight rounds.
    connections_.magic_packets(false);
    connections_.wake_answers(true);
    const auto words = run_connect(wakeable(std::string(64, 'f')));
    // Eight "waking" and the final failure.
    ASSERT_EQ(words.size(), 9u);
    EXPECT_EQ(words.back(), "failed: the host is offline");
    EXPECT_EQ(connections_.wake_requests(), 1u);
    const std::vector<std::chrono::milliseconds> waits(kWakeWaits.begin(), kWakeWaits.end());
    EXPECT_EQ(connections_.sleeps(), waits) << "45 s of waiting in all";
    EXPECT_EQ(connections_.attempts().size(), 9u);

    ScriptedConnections fresh;
    connections_ = fresh;
    // The other way round: no token, hence no request, and magic packets alone carry the same nine
    // attempts.
    connections_.magic_packets(true);
    run_connect(wakeable(std::nullopt));
    EXPECT_EQ(connections_.wake_requests(), 0u);
    EXPECT_EQ(connections_.attempts().size(), 9u) << "magic packets alone wake the host";
}

// Only failures that waking could cure go on to another round. The second attempt is refused, so
// the task reports it at once and leaves the other seven waits unused.
TEST_F(ConnectionTasks, ARefusalEndsTheWakeRounds) {
    connections_.magic_packets(true);
    connections_.answer(failure(link::ConnectError::host_offline()));
    connections_.answer(failure(link::ConnectError::rejected("not_paired")));
    EXPECT_EQ(run_connect(wakeable(std::nullopt)),
              (std::vector<std::string>{"waking", "failed: the host no longer knows this device as paired"}));
}

TEST_F(ConnectionTasks, ReconnectingTriesFiveTimesAfterGrowingPauses) {
    // Each "reconnecting N" stands for one attempt, and the closing text wraps the last attempt's
    // error in brackets.
    EXPECT_EQ(run_reconnect(saved_host(std::string(64, 'b'), "Den")),
              (std::vector<std::string>{"reconnecting 1", "reconnecting 2", "reconnecting 3", "reconnecting 4",
                                        "reconnecting 5",
                                        "failed: the connection was lost, and connecting again did not work (the "
                                        "host is offline)"}));
    const std::vector<std::chrono::milliseconds> pauses(kReconnectPauses.begin(), kReconnectPauses.end());
    EXPECT_EQ(connections_.sleeps(), pauses);

    ScriptedConnections fresh;
    connections_ = fresh;
    // A success ends the loop early: the first attempt fails after 500 ms, the second connects
    // after 1 s more, and the other three pauses are never waited.
    connections_.answer(failure(link::ConnectError::host_offline()));
    connections_.answer(success());
    EXPECT_EQ(run_reconnect(saved_host(std::string(64, 'b'), "Den")),
              (std::vector<std::string>{"reconnecting 1", "reconnecting 2", "connected"}));
    EXPECT_EQ(connections_.sleeps(), (std::vector<std::chrono::milliseconds>{500ms, 1s}));
}

}  // namespace
}  // namespace corvane::client::testing
