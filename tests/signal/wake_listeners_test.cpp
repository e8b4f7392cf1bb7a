// Wake listeners against a real corvane-signal from several loopback addresses: listening takes
// no key, so what a few addresses can hold of the service is bounded, and a listener no wake
// reaches is let go.
#include <map>

#include "corvane/link/wake_request.hpp"
#include "signal_fixture.hpp"
#include "support/signal_service.hpp"
#include "support/sourced_socket.hpp"

namespace corvane::test {
namespace {

std::string listen_path(const std::string& token) { return "/v1/wake/" + *link::wake_id(token) + "/listen"; }

std::string new_token() { return link::wake_token(link::generate_identity().secret()); }

struct Tally {
    std::vector<SourcedSocket> open;
    std::map<std::pair<unsigned, std::string>, int> refused;
};

// `count` listeners from `source`, each on a wake id of its own.
awaitable<void> listen_many(const SignalService& service, std::string source, int count, Tally& tally) {
    for (int i = 0; i < count; ++i) {
        auto opened = co_await SourcedSocket::open(source, service.port(), listen_path(new_token()));
        if (opened) {
            tally.open.push_back(std::move(*opened));
        } else {
            ++tally.refused[{opened.error().status, opened.error().code}];
        }
    }
}

TEST(WakeListeners, ListenersFromAFewAddressesCannotFillTheService) {
    // Four addresses could open 240 connections, more than the service takes.
    SignalService service({"--max-connections", "150", "--max-per-address", "200"});
    run([&]() -> awaitable<void> {
        std::map<std::string, Tally> by_address;
        for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            co_await listen_many(service, source, 60, by_address[source]);
        }
        for (const auto& [source, tally] : by_address) {
            EXPECT_EQ(tally.open.size(), 16u) << source;
            const std::map<std::pair<unsigned, std::string>, int> expected{{{429, "too_many_listeners"}, 44}};
            EXPECT_EQ(tally.refused, expected) << source;
        }

        // The rooms still take a host and its joiner, and a wake key listening meanwhile is woken.
        const auto host = link::generate_identity();
        auto room = co_await connect_host(service.url(), host);
        if (!room) ADD_FAILURE() << link::fmt_service_connect_error(room.error());
        auto joiner = co_await connect_joiner(service.url(), host.device_id());
        if (!joiner) ADD_FAILURE() << link::fmt_service_connect_error(joiner.error());
        const std::string token = new_token();
        auto listener = co_await SourcedSocket::open("127.0.0.6", service.port(), listen_path(token));
        CO_ASSERT_TRUE(listener.has_value());
        auto asked = co_await link::wake_request(service.url(), token);
        CO_ASSERT_TRUE(asked.has_value());
        EXPECT_TRUE(*asked);
    });
}

TEST(WakeListeners, TheBoardTakesNoMoreThanItsShareOfTheService) {
    SignalService service({"--max-listeners", "20"});
    run([&]() -> awaitable<void> {
        Tally tally;
        co_await listen_many(service, "127.0.0.2", 12, tally);
        co_await listen_many(service, "127.0.0.3", 12, tally);
        EXPECT_EQ(tally.open.size(), 20u);
        const std::map<std::pair<unsigned, std::string>, int> expected{{{503, "busy"}, 4}};
        EXPECT_EQ(tally.refused, expected);
    });
}

TEST(WakeListeners, AListenerNoWakeReachesIsLetGoToListenAgain) {
    SignalService service({"--listen-time", "1"});
    run([&]() -> awaitable<void> {
        const std::string token = new_token();
        auto listener = co_await SourcedSocket::open("127.0.0.2", service.port(), listen_path(token));
        CO_ASSERT_TRUE(listener.has_value());
        auto closed = co_await within(listener->closed());
        CO_ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(*closed, std::optional<std::uint16_t>(1000));
        auto asked = co_await link::wake_request(service.url(), token);
        CO_ASSERT_TRUE(asked.has_value());
        EXPECT_FALSE(*asked);
    });
}

}  // namespace
}  // namespace corvane::test
