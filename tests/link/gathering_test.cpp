// Candidate gathering over a real Mux on loopback, with simulated route tables and the test's own
// STUN responders.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "paths/gathering.hpp"
#include "link/testing/stun_responder.hpp"
#include "support/fake_local_routes.hpp"
#include "link/testing/test_bytes.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using testing::StunResponder;
namespace ip = boost::asio::ip;

class GatheringTest : public ::testing::Test {
protected:
    // Binds a real socket and starts the mux on it, then gives the fake routes one IPv4 and one
    // IPv6 address. Gathering starts later, in start, so a test can still replace the routes
    // first.
    GatheringTest() {
        auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
        // Held in the fixture so that the relay channel keeps its receiving end while the mux
        // runs.
        relay_rx_.emplace(std::move(rx));
        mux_ = start_mux(bind_mux_socket(rt_.executor()).value(), std::move(tx)).value();
        port_ = *mux_->local_port();
        routes_->set(ip::make_address("192.168.1.10"), ip::make_address("fd00::10"));
    }

    GatherOptions options(const StunResponder& a, const StunResponder& b) {
        // Server A comes first in the list and B second, which decides who is asked first. The 120
        // s refresh keeps the timer out of the way, so a test that wants timed rebuilds has to
        // shorten it.
        return {.servers = {a.text(), b.text()},
                .stun = {.answer_wait = 100ms, .lookup_limit = 5s},
                .times = {.pass = 20ms, .refresh = 120s},
                .routes = routes_};
    }

    WatchReceiver<CandidateList> start(bool loopback, GatherOptions o) {
        return start_gathering(rt_, mux_, loopback, stop_rx_, o);
    }

    // The next list the cell publishes; none when it closes or nothing comes in time.
    std::optional<CandidateList> next(WatchReceiver<CandidateList>& cell) {
        // The outer result is missing when kPatience runs out and the inner one is false when the
        // cell has closed. The list is read only after both checks pass.
        const auto changed = rt_.block_on(with_timeout(kPatience, cell.changed()));
        if (!changed || !*changed) return std::nullopt;
        return cell.get();
    }

    // Declared first because the constructor takes its executor to bind the socket; being first
    // also means it is destroyed last, after the mux.
    Runtime rt_{{.name = "test", .workers = 2}};
    std::optional<Receiver<RelayDatagram>> relay_rx_;
    std::shared_ptr<Mux> mux_;
    std::uint16_t port_ = 0;
    std::shared_ptr<corvane::test::FakeLocalRoutes> routes_ = std::make_shared<corvane::test::FakeLocalRoutes>();
    WatchSender<bool> stop_tx_ = watch(false).first;
    // Must stay below stop_tx_, from which it is initialised.
    WatchReceiver<bool> stop_rx_ = stop_tx_.subscribe();
};

// One responder on IPv4 and one on IPv6, with both routes present, so both servers are needed and
// the full list can be checked.
TEST_F(GatheringTest, PublishesLoopbackLocalAndStunCandidatesInOrder) {
    ::corvane::test::LogCapture log;
    StunResponder a(rt_, false);
    StunResponder b(rt_, true);
    a.report(v4("198.51.100.20", 40000));
    b.report(v6("2001:db8:9::20", 40001));
    auto cell = start(true, options(a, b));
    const auto list = next(cell);
    ASSERT_TRUE(list);
    // The order is loopback, local IPv4, local IPv6, then the STUN results. Local entries carry
    // the mux's own port, while STUN entries keep the port the server reported.
    const CandidateList expected = {v4("127.0.0.1", port_), v4("192.168.1.10", port_), v6("fd00::10", port_),
                                    v4("198.51.100.20", 40000), v6("2001:db8:9::20", 40001)};
    EXPECT_EQ(*list, expected);
    EXPECT_EQ(a.requests(), 1);
    EXPECT_EQ(b.requests(), 1);  // over IPv6 only: its text is an IPv6 literal
    const std::string line = fmt::format("candidates: [127.0.0.1:{0}, 192.168.1.10:{0}, [fd00::10]:{0}, "
                                         "198.51.100.20:40000, [2001:db8:9::20]:40001]",
                                         port_);
    bool logged = false;
    // Searches all captured events, since other lines may be logged around the expected one.
    for (const auto& l : log.events()) logged |= l.target == "vererav::gather" && l.message == line;
    EXPECT_TRUE(logged) << line;
}

TEST_F(GatheringTest, ServerBIsAskedWhenServerADoesNotAnswer) {
    StunResponder a(rt_, false);
    StunResponder b(rt_, false);
    a.set_mode(StunResponder::Mode::Silent);
    b.report(v4("198.51.100.30", 1234));
    routes_->set(ip::make_address("10.0.0.2"), std::nullopt);
    auto cell = start(false, options(a, b));
    const auto list = next(cell);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (CandidateList{v4("10.0.0.2", port_), v4("198.51.100.30", 1234)}));
    // The silent server is asked a second time before gathering moves on to B.
    EXPECT_EQ(a.requests(), 2);
    EXPECT_EQ(b.requests(), 1);
}

TEST_F(GatheringTest, ServerBIsNotAskedOverIpv4WhenServerAAnswersNorOverIpv6WithoutAnIpv6Route) {
    StunResponder a(rt_, false);
    StunResponder b(rt_, true);
    // No IPv6 address here, so the IPv6 server B has no route it could be reached by.
    routes_->set(ip::make_address("10.0.0.2"), std::nullopt);
    auto cell = start(false, options(a, b));
    const auto list = next(cell);
    ASSERT_TRUE(list);
    // What server A saw is the mux on loopback.
    EXPECT_EQ(*list, (CandidateList{v4("10.0.0.2", port_), v4("127.0.0.1", port_)}));
    EXPECT_EQ(b.requests(), 0);
}

TEST_F(GatheringTest, AStunResultEqualToTheLocalAddressIsListedOnce) {
    StunResponder a(rt_, false);
    StunResponder b(rt_, false);
    // Address and port both match the local candidate; the merged list must hold that pair once.
    a.report(v4("192.168.1.10", port_));
    routes_->set(ip::make_address("192.168.1.10"), std::nullopt);
    auto cell = start(false, options(a, b));
    EXPECT_EQ(next(cell), (CandidateList{v4("192.168.1.10", port_)}));
}

TEST_F(GatheringTest, TheListIsRebuiltWhenTheLocalAddressChangesAndEveryRefresh) {
    StunResponder a(rt_, false);
    StunResponder b(rt_, false);
    a.set_mode(StunResponder::Mode::Silent);
    b.set_mode(StunResponder::Mode::Silent);
    auto o = options(a, b);
    // Neither server answers, so the wait is cut to 1 ms to keep the silent requests from holding
    // up each list.
    o.stun.answer_wait = 1ms;
    routes_->set(ip::make_address("10.0.0.2"), std::nullopt);
    auto cell = start(false, o);
    EXPECT_EQ(next(cell), (CandidateList{v4("10.0.0.2", port_)}));
    // Changed while the task is running: the new list must appear without a restart, long before
    // the 120 s refresh.
    routes_->set(ip::make_address("10.0.0.3"), std::nullopt);
    EXPECT_EQ(next(cell), (CandidateList{v4("10.0.0.3", port_)}));
    stop_tx_.send(true);
    EXPECT_EQ(next(cell), std::nullopt);  // the task ended and let go of the cell

    o.times.refresh = 60ms;
    // The fixture's stop signal already holds true by now, so the second run needs a stop pair of
    // its own.
    auto [keep_going, stop] = watch(false);
    auto refreshing = start_gathering(rt_, mux_, false, std::move(stop), o);
    // The routes stay as they are, so these three equal lists show that a refresh publishes even
    // when nothing has changed.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(refreshing), (CandidateList{v4("10.0.0.3", port_)})) << i;
}

TEST_F(GatheringTest, AMuxWithoutASocketGetsNoTaskAndAnEmptyClosedCell) {
    auto [tx, rx] = channel<RelayDatagram>(1);
    const auto relay_only = start_mux(std::nullopt, std::move(tx)).value();
    GatherOptions o;
    o.routes = routes_;
    auto cell = start_gathering(rt_, relay_only, true, stop_rx_, o);
    EXPECT_TRUE(cell.get().empty());
    // A false result means the cell is already closed, so a caller waiting on it returns instead
    // of hanging. The empty query list below shows that the routes were not even read.
    EXPECT_FALSE(rt_.block_on(cell.changed()));
    EXPECT_TRUE(routes_->queries().empty());
}

}  // namespace
}  // namespace corvane::link
