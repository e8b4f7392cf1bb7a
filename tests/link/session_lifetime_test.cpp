// Link sessions opened and closed many times over leave nothing behind once their holders and
// their runtime are gone: no endpoint, connection, session or mux is kept alive by another part
// of its own graph, whether the sessions were closed first or the runtime ended under them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "link/testing/session_pair.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using testing::SessionEnd;
using testing::SessionPair;
using testing::SessionPairOptions;

constexpr int kRounds = 50;
// What stays of one round's sessions once everything that held them is gone.
struct Leftovers {
    std::vector<std::weak_ptr<const void>> parts;

    void watch(const SessionEnd& end) {
        parts.emplace_back(end.mux);
        parts.emplace_back(end.endpoint);
        parts.emplace_back(end.connection);
        parts.emplace_back(end.session);
    }
    int alive() const {
        int count = 0;
        for (const auto& part : parts) count += part.expired() ? 0 : 1;
        return count;
    }
};

asio::awaitable<bool> until_ended(Receiver<LinkEvent>& events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return false;
        if (std::holds_alternative<LinkEvent::Ended>(event->value)) co_return true;
    }
}

struct LifetimeCase {
    const char* name;
    RuntimeFlavour flavour;
    bool relay;
    // The client closes its session and both ends see Ended before the pair goes; otherwise
    // the runtime ends before the endpoints' own close gets to run.
    bool close_first;
};

// One round: a session pair opened, optionally closed, then dropped with its runtime.
Leftovers one_round(const LifetimeCase& c) {
    Leftovers leftovers;
    Runtime runtime({.flavour = c.flavour, .name = "lifetime-test", .workers = 2});
    SessionPairOptions options;
    options.relay = c.relay;
    SessionPair pair(runtime, std::move(options));
    EXPECT_TRUE(pair.open());
    leftovers.watch(pair.host);
    leftovers.watch(pair.client);
    if (c.close_first && pair.client.session) {
        pair.client.session->close_session();
        const auto client_ended = runtime.block_on(with_timeout(kSessionPatience, until_ended(*pair.client.events)));
        const auto host_ended = runtime.block_on(with_timeout(kSessionPatience, until_ended(*pair.host.events)));
        EXPECT_TRUE(client_ended.value_or(false));
        EXPECT_TRUE(host_ended.value_or(false));
    }
    return leftovers;
}

TEST(SessionLifetime, ManySessionsOpenedAndClosedLeaveNothingBehind) {
    const LifetimeCase cases[] = {
        {"closed, relay", RuntimeFlavour::MultiThread, true, true},
        {"closed, loopback", RuntimeFlavour::MultiThread, false, true},
        {"runtime ended first, relay", RuntimeFlavour::CurrentThread, true, false},
        {"runtime ended first, loopback", RuntimeFlavour::CurrentThread, false, false},
    };
    for (const LifetimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        int alive = 0;
        for (int round = 0; round < kRounds; ++round) alive += one_round(c).alive();
        EXPECT_EQ(alive, 0) << "parts of " << kRounds << " session pairs outlived them";
    }
}

}  // namespace
}  // namespace corvane::link
