// Link sessions that start on the relay and move to a direct path through their path tasks:
// over loopback, and across two network namespaces joined by a veth pair.
//
// GCC 12 gets temporaries and co_await inside conditions wrong in coroutines: values are built,
// and results named, first.
#include <gtest/gtest.h>

#include <mutex>

#include "paths/gathering.hpp"
#include "paths/path_task.hpp"
#include "link/testing/session_pair.hpp"
#include "link/testing/stun_responder.hpp"
#include "support/fake_local_routes.hpp"
#include "support/veth_pair.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using testing::SessionEnd;
using testing::SessionPair;
using testing::StunResponder;
using corvane::test::VethPair;

// The Path events of a session, and whatever else it delivers, as they come.
struct Watched {
    std::mutex mutex;
    std::vector<PathKind> kinds;
    std::vector<Bytes> controls;
    std::optional<WatchSender<std::uint64_t>> changes = watch<std::uint64_t>(0).first;

    std::vector<PathKind> path_kinds() {
        std::lock_guard lock(mutex);
        return kinds;
    }
};

asio::awaitable<void> watch_events(Receiver<LinkEvent>& events, Watched& watched) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return;
        std::lock_guard lock(watched.mutex);
        if (const auto* path = std::get_if<LinkEvent::Path>(&event->value)) watched.kinds.push_back(path->kind);
        if (auto* control = std::get_if<LinkEvent::Control>(&event->value)) watched.controls.push_back(control->bytes);
        watched.changes->send(watched.changes->get() + 1);
    }
}

// One end's path work: its gathering, its path task and the rounds it sent.
struct PathEnd {
    std::optional<WatchSender<bool>> stop_gathering;
    std::optional<WatchSender<bool>> end;
    std::optional<Sender<PathMessage>> inbox;
    std::mutex mutex;
    std::vector<Cands> rounds;
    Watched watched;
    TaskHandle task;
    TaskHandle watcher;

    std::size_t round_count() {
        std::lock_guard lock(mutex);
        return rounds.size();
    }
};

class SessionPathsTest : public ::testing::Test {
protected:
    // The path tasks and the session users borrow the ends and the session pair: each has ended
    // before they go, or an event in flight resumes a user on a destroyed receiver.
    ~SessionPathsTest() override {
        for (PathEnd* end : {&host_path_, &client_path_}) {
            if (end->end) end->end->send(true);
            if (end->task) runtime_.block_on(with_timeout(kSessionPatience, end->task.join()));
            if (end->watcher) {
                end->watcher.abort();
                runtime_.block_on(end->watcher.join());
            }
        }
    }

    // Starts gathering and the path task at both ends; rounds pass between the two path inboxes
    // as the signalling service would carry them.
    void start_paths(bool allow_loopback, GatherOptions host_gather, GatherOptions client_gather) {
        auto [host_inbox_tx, host_inbox_rx] = channel<PathMessage>(32);
        auto [client_inbox_tx, client_inbox_rx] = channel<PathMessage>(32);
        host_path_.inbox.emplace(host_inbox_tx);
        client_path_.inbox.emplace(client_inbox_tx);
        start_end(pair_->host, host_path_, allow_loopback, host_gather, std::move(host_inbox_rx), client_inbox_tx);
        start_end(pair_->client, client_path_, allow_loopback, client_gather, std::move(client_inbox_rx),
                  host_inbox_tx);
    }

    void start_end(SessionEnd& end, PathEnd& path, bool allow_loopback, GatherOptions gather,
                   Receiver<PathMessage> inbox, Sender<PathMessage> peer_inbox) {
        auto [stop_tx, stop_rx] = watch(false);
        path.stop_gathering.emplace(std::move(stop_tx));
        auto candidates = start_gathering(runtime_, end.mux, allow_loopback, std::move(stop_rx), gather);
        auto [end_tx, end_rx] = watch(false);
        path.end.emplace(std::move(end_tx));
        path.watcher = runtime_.spawn(watch_events(*end.events, path.watched), "session user");
        PathContext context{.allow_loopback = allow_loopback,
                            .relay_only = false,
                            .mux = end.mux,
                            .connection = end.peer,
                            .candidates = std::move(candidates),
                            .send_signal =
                                [&path, peer_inbox](Signal signal) mutable {
                                    {
                                        std::lock_guard lock(path.mutex);
                                        path.rounds.push_back(std::get<Cands>(signal));
                                    }
                                    peer_inbox.try_send(std::move(signal));
                                },
                            .inbox = std::move(inbox),
                            .path_cell = std::move(*end.path_cell),
                            .keys = *end.keys,
                            .times = {}};
        path.task = runtime_.spawn(path_task(std::move(context), std::move(end_rx)), "path task");
    }

    static asio::awaitable<bool> until_kind(Watched& watched, std::size_t index, PathKind kind) {
        auto changes = watched.changes->subscribe();
        for (;;) {
            {
                std::lock_guard lock(watched.mutex);
                if (watched.kinds.size() > index && watched.kinds.back() == kind) co_return true;
            }
            const bool changed = co_await changes.changed();
            if (!changed) co_return false;
        }
    }

    // Waits for a Path event with `kind` after the first `index` ones.
    bool path_event(PathEnd& end, std::size_t index, PathKind kind) {
        return runtime_.block_on(with_timeout(kSessionPatience, until_kind(end.watched, index, kind))).value_or(false);
    }

    static asio::awaitable<bool> until_control(Watched& watched, Bytes message) {
        auto changes = watched.changes->subscribe();
        for (;;) {
            {
                std::lock_guard lock(watched.mutex);
                if (std::ranges::find(watched.controls, message) != watched.controls.end()) co_return true;
            }
            const bool changed = co_await changes.changed();
            if (!changed) co_return false;
        }
    }

    // Sends a control message from the client and waits until the host's user has it.
    bool control_crosses(std::string_view text) {
        const Bytes message(text.begin(), text.end());
        const auto sent = runtime_.block_on(with_timeout(kSessionPatience, pair_->client.session->send_control(message)));
        if (!sent || !*sent) return false;
        return runtime_.block_on(with_timeout(kSessionPatience, until_control(host_path_.watched, message))).value_or(false);
    }

    Runtime runtime_{{.name = "paths-test", .workers = 2}};
    std::optional<SessionPair> pair_;
    PathEnd host_path_;
    PathEnd client_path_;
};

TEST_F(SessionPathsTest, ASessionMovesToLoopbackAndBackToTheRelayWhenDirectSendsAreBlackholed) {
    pair_.emplace(runtime_);
    ASSERT_TRUE(pair_->open());
    // No route to the internet: loopback and what the STUN servers (here, on loopback) report.
    StunResponder stun_a(runtime_, false);
    StunResponder stun_b(runtime_, false);
    const auto no_routes = std::make_shared<corvane::test::FakeLocalRoutes>();
    const GatherOptions gather{.servers = {stun_a.text(), stun_b.text()}, .stun = {}, .times = {}, .routes = no_routes};

    const auto started = Clock::now();
    start_paths(true, gather, gather);
    ASSERT_TRUE(path_event(client_path_, 0, PathKind::Relay));
    ASSERT_TRUE(path_event(client_path_, 1, PathKind::Loopback));
    const auto moved = Clock::now() - started;
    ASSERT_TRUE(path_event(host_path_, 1, PathKind::Loopback));
    RecordProperty("relay_to_loopback_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(moved).count()));
    EXPECT_EQ(pair_->client.peer->direct_address(), SocketAddress::v4({127, 0, 0, 1}, pair_->host.port()));
    EXPECT_TRUE(control_crosses("over loopback"));

    const std::size_t client_rounds = client_path_.round_count();
    const std::size_t host_rounds = host_path_.round_count();
    pair_->blackhole_direct(true);
    ASSERT_TRUE(path_event(client_path_, 2, PathKind::Relay));
    ASSERT_TRUE(path_event(host_path_, 2, PathKind::Relay));
    EXPECT_EQ(pair_->client.peer->direct_address(), std::nullopt);
    // Each end started a new round on falling back.
    EXPECT_GT(client_path_.round_count(), client_rounds);
    EXPECT_GT(host_path_.round_count(), host_rounds);
    EXPECT_EQ(client_path_.watched.path_kinds(), (std::vector{PathKind::Relay, PathKind::Loopback, PathKind::Relay}));
    EXPECT_TRUE(control_crosses("over the relay again"));
}

// The route tables of one namespace.
class NamespaceRoutes final : public platform::LocalRoutes {
public:
    explicit NamespaceRoutes(std::string ns) : ns_(std::move(ns)) {}

    std::optional<boost::asio::ip::address> route_local_ip(const boost::asio::ip::udp::endpoint& bind,
                                                           const boost::asio::ip::udp::endpoint& target) override {
        std::optional<boost::asio::ip::address> found;
        VethPair::inside(ns_, [&] { found = platform::system_local_routes().route_local_ip(bind, target); });
        return found;
    }

private:
    std::string ns_;
};

TEST_F(SessionPathsTest, AcrossTwoNetworkNamespacesASessionTakesTheDirectLanPath) {
    VethPair veth;
    if (!veth.problem().empty()) GTEST_SKIP() << "cannot make two network namespaces joined by a veth pair: " << veth.problem();

    testing::SessionPairOptions options;
    bool made = true;
    options.make_socket = [&](bool host) {
        std::optional<UdpSocket> socket;
        made &= VethPair::inside(host ? veth.host_ns() : veth.client_ns(),
                                 [&] { socket.emplace(bind_mux_socket(runtime_.executor()).value()); });
        return std::move(socket.value());
    };
    pair_.emplace(runtime_, options);
    ASSERT_TRUE(made);
    ASSERT_TRUE(pair_->open());

    const auto host_routes = std::make_shared<NamespaceRoutes>(veth.host_ns());
    const auto client_routes = std::make_shared<NamespaceRoutes>(veth.client_ns());
    // No STUN server answers inside the namespaces; the queries give up quickly.
    const StunServers nowhere{"192.0.2.1:3478", "192.0.2.2:19302"};
    const StunTimes quick{.answer_wait = 20ms, .lookup_limit = 1s};
    start_paths(false, {.servers = nowhere, .stun = quick, .times = {}, .routes = host_routes},
                {.servers = nowhere, .stun = quick, .times = {}, .routes = client_routes});

    ASSERT_TRUE(path_event(client_path_, 1, PathKind::DirectLocal));
    ASSERT_TRUE(path_event(host_path_, 1, PathKind::DirectLocal));
    EXPECT_EQ(pair_->client.peer->direct_address(), SocketAddress::v4({10, 213, 7, 1}, pair_->host.port()));
    EXPECT_EQ(pair_->host.peer->direct_address(), SocketAddress::v4({10, 213, 7, 2}, pair_->client.port()));
    EXPECT_TRUE(control_crosses("across the veth"));
}

}  // namespace
}  // namespace corvane::link
