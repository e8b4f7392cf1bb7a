// The connect task with the window's own steps against a real corvane-signal on loopback: a
// saved host that is offline is woken through the service's wake route, where a wake key of the
// test's listens. Only the waits between the rounds are scripted, so that they take no time.
#include <gtest/gtest.h>

#include <atomic>

#include "client_window/window_fixture.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/identity.hpp"
#include "common/service_connect_error.hpp"
#include "signalling/service_socket.hpp"
#include "support/signal_service.hpp"
#include "window/connection_tasks.hpp"

namespace corvane::client::testing {
namespace {

// The window's events of one task, as short words: "waking", "connected", "failed: TEXT".
std::vector<std::string> task_words(Receiver<AppEvent>& events) {
    std::vector<std::string> words;
    while (auto event = events.try_recv()) {
        std::visit(Overloaded{
                       [&](app_event::Connected& e) {
                           if (auto* text = std::get_if<std::string>(&e.outcome)) words.push_back("failed: " + *text);
                           else words.push_back("connected");
                       },
                       [&](app_event::Waking&) { words.push_back("waking"); },
                       [&](auto&) { words.push_back("other"); },
                   },
                   event->value);
    }
    return words;
}

class ConnectionTasksWithTheService : public ::testing::Test {
protected:
    // The window's real steps, with waits that take no time and a count of the wake requests.
    ConnectionSteps steps() {
        ConnectionSteps steps = system_connection_steps(runtime_);
        steps.sleep = scripted_.steps().sleep;
        steps.wake_request = [real = steps.wake_request, asked = asked_](std::string url, std::string token) {
            ++*asked;
            return real(std::move(url), std::move(token));
        };
        return steps;
    }

    std::vector<std::string> run_connect(const HostEntry& entry) {
        auto [tx, rx] = unbounded_channel<AppEvent>();
        const auto device = link::generate_identity();
        ConnectJob job{entry, Secret<32>(device.secret()), "Laptop", true, false,
                       AppEventSender(std::move(tx), std::make_shared<test::RecordingRepainter>())};
        runtime_.block_on(connect_task(std::move(job), steps()));
        return task_words(rx);
    }

    // A wake key of the host's, listening at the service.
    std::optional<link::ServiceSocket> listen_for(const std::string& token) {
        const std::string url = "ws://127.0.0.1:" + std::to_string(service_.port()) + "/v1/wake/" +
                                link::wake_id(token).value() + "/listen";
        auto socket = runtime_.block_on([](std::string url) -> asio::awaitable<std::optional<link::ServiceSocket>> {
            auto opened = co_await link::connect_service_socket(boost::urls::url(url), std::nullopt);
            if (!opened) {
                ADD_FAILURE() << link::fmt_service_connect_error(opened.error());
                co_return std::nullopt;
            }
            co_return std::move(*opened);
        }(url));
        return socket;
    }

    test::SignalService service_;
    ScriptedConnections scripted_;
    std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
    Runtime runtime_{RuntimeOptions{.name = "corvane-link", .workers = 2}};
};

// No magic packet has a destination here (no address is known), so the wake request alone
// counts: the service takes it once, tells the listening wake key, and the rounds go on without
// asking again until the host stays offline through all of them.
TEST_F(ConnectionTasksWithTheService, AnOfflineHostIsWokenThroughTheServiceOnceAndTriedAfterEachRound) {
    const auto host = link::generate_identity();
    const std::string token = link::wake_token(host.secret());
    auto key = listen_for(token);
    ASSERT_TRUE(key);
    HostEntry den = saved_host(host.device_id().text(), "Den");
    den.service_url = service_.url();
    den.wake = protocol::WakeInfo{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = std::nullopt, .token = token};

    const auto words = run_connect(den);
    std::vector<std::string> expected(8, "waking");
    expected.push_back("failed: the host is offline");
    EXPECT_EQ(words, expected);
    EXPECT_EQ(asked_->load(), 1);
    const auto told = runtime_.block_on(key->read());
    EXPECT_EQ(told.kind, link::ServiceMessage::Kind::Text);
    EXPECT_EQ(told.data, R"({"t":"wake"})");
}

// Without a listening wake key the service answers that none listens; with no other wake signal
// no round begins, and the first attempt's error is the answer.
TEST_F(ConnectionTasksWithTheService, AHostNoWakeKeyListensForIsTriedOnceAndNotWoken) {
    const auto host = link::generate_identity();
    HostEntry den = saved_host(host.device_id().text(), "Den");
    den.service_url = service_.url();
    den.wake = protocol::WakeInfo{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = std::nullopt,
                                  .token = link::wake_token(host.secret())};
    EXPECT_EQ(run_connect(den), std::vector<std::string>{"failed: the host is offline"});
    EXPECT_EQ(asked_->load(), 1);
}

}  // namespace
}  // namespace corvane::client::testing
