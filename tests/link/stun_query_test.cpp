// STUN queries over a real Mux on loopback, answered by the test's own STUN responder.
#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "paths/stun_query.hpp"
#include "link/testing/stun_responder.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using testing::StunResponder;

// Short waits keep the tests quick; the rules are the same as with 1.2 s.
const StunTimes kTimes{.answer_wait = 150ms, .lookup_limit = 5s};

// Gives each test a runtime, muxes with a real socket, and a query that blocks the test's thread
// until the coroutine has its result.
class StunQueryTest : public ::testing::Test {
protected:
    std::shared_ptr<Mux> mux_with_socket() {
        auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
        // The receiving end is kept in the fixture, so the relay channel does not lose its
        // receiver when this function returns.
        relay_rx_.emplace_back(std::move(rx));
        return start_mux(bind_mux_socket(rt_.executor()).value(), std::move(tx)).value();
    }

    std::optional<SocketAddress> query(std::shared_ptr<Mux> mux, const SocketAddress& server) {
        return rt_.block_on(stun_query(std::move(mux), server, kTimes));
    }

    // Declared before the receivers and so destroyed after them. Responders and muxes are locals
    // of the tests and are gone before either.
    Runtime rt_{{.name = "test", .workers = 2}};
    std::vector<Receiver<RelayDatagram>> relay_rx_;
};

TEST_F(StunQueryTest, GivesTheAddressTheServerSawOverIpv4AndIpv6) {
    const auto mux = mux_with_socket();
    const std::uint16_t port = *mux->local_port();
    StunResponder v4(rt_, false);
    StunResponder v6(rt_, true);
    // Both queries must report the mux's own port, so the same socket serves IPv4 and IPv6. On
    // loopback nothing translates the address on the way.
    EXPECT_EQ(query(mux, v4.address()), SocketAddress::v4({127, 0, 0, 1}, port));
    EXPECT_EQ(query(mux, v6.address()), SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port));
    // An answered query sends no second request.
    EXPECT_EQ(v4.requests(), 1);

    const auto public_side = SocketAddress::v4({198, 51, 100, 20}, 40000);
    v4.report(public_side);
    // The same mux asks the same server again and must get the new address, not the one from the
    // first query.
    EXPECT_EQ(query(mux, v4.address()), public_side);
}

TEST_F(StunQueryTest, AServerThatNeverAnswersGetsTwoRequests) {
    StunResponder server(rt_, false);
    server.set_mode(StunResponder::Mode::Silent);
    // The query sends, waits 150 ms, sends again and waits once more before it gives up.
    EXPECT_EQ(query(mux_with_socket(), server.address()), std::nullopt);
    EXPECT_EQ(server.wait_for_requests(2), 2);
}

TEST_F(StunQueryTest, ALateAnswerToTheFirstRequestCompletesTheQueryDuringTheSecondWait) {
    const auto mux = mux_with_socket();
    StunResponder server(rt_, false);
    server.answer_first_at_second();
    // The answer comes at once after the second request: a wait long enough for any load.
    const StunTimes times{.answer_wait = 1s, .lookup_limit = 5s};
    // The responder holds its answer to the first request until the second one arrives, so the
    // query must still accept it after sending again.
    EXPECT_EQ(rt_.block_on(stun_query(mux, server.address(), times)),
              SocketAddress::v4({127, 0, 0, 1}, *mux->local_port()));
    EXPECT_EQ(server.wait_for_requests(2), 2);
}

TEST_F(StunQueryTest, AnAnswerWithoutAnAddressFailsTheQuery) {
    StunResponder server(rt_, false);
    server.set_mode(StunResponder::Mode::NoAddress);
    EXPECT_EQ(query(mux_with_socket(), server.address()), std::nullopt);
    // The second request goes out at once after the unreadable answer, and the query ends there.
    EXPECT_EQ(server.wait_for_requests(2), 2);
}

TEST_F(StunQueryTest, AMuxWithoutASocketSendsNothing) {
    StunResponder server(rt_, false);
    auto [tx, rx] = channel<RelayDatagram>(1);
    // Without a socket the mux has no way to a STUN server, so the query must end empty and the
    // responder must see nothing.
    const auto relay_only = start_mux(std::nullopt, std::move(tx)).value();
    EXPECT_EQ(query(relay_only, server.address()), std::nullopt);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(StunQueryTest, ResolvesServerTextsToTheWantedFamily) {
    struct Case {
        const char* text;
        IpFamily family;
        std::optional<SocketAddress> address;
    };
    // A literal address of the other family gives nothing; it is not converted. The IPv6 text
    // needs its brackets to set the port apart from the address. The last three rows fail for a
    // missing port, a port that is no number, and a name under .invalid, a domain reserved so that
    // it never resolves.
    const Case cases[] = {
        {"192.0.2.1:3478", IpFamily::V4, SocketAddress::v4({192, 0, 2, 1}, 3478)},
        {"192.0.2.1:3478", IpFamily::V6, std::nullopt},
        {"[2001:db8::1]:19302", IpFamily::V6,
         SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19302)},
        {"[2001:db8::1]:19302", IpFamily::V4, std::nullopt},
        {"localhost:3478", IpFamily::V4, SocketAddress::v4({127, 0, 0, 1}, 3478)},
        {"no port", IpFamily::V4, std::nullopt},
        {"localhost:port", IpFamily::V4, std::nullopt},
        {"name.invalid:3478", IpFamily::V4, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rt_.block_on(resolve_stun_server(c.text, c.family, kTimes)), c.address) << c.text;
    }
}

}  // namespace
}  // namespace corvane::link
