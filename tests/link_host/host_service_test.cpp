#include <atomic>
#include <fstream>

#include "common/service_url.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/host_authorization.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "host_fixture.hpp"
#include "host/host_service.hpp"
#include "link/testing/scripted_service.hpp"
#include "paths/mux.hpp"

// The host's room socket on a real corvane-signal: its signed authorization, pings and silence,
// another host taking the room, sleep and wake, and the end at shut-down.
namespace corvane::link::testing {
namespace {

using HostServiceTest = HostFixture;

// The largest buffer, in bytes, the kernel gives a TCP socket of the kind named ("tcp_wmem" or
// "tcp_rmem": the third of its three numbers).
std::size_t max_socket_buffer(const std::string& name) {
    std::ifstream in("/proc/sys/net/ipv4/" + name);
    std::size_t low = 0, normal = 0, high = 0;
    in >> low >> normal >> high;
    return high;
}

TEST_F(HostServiceTest, ConnectsWithItsSignedAuthorization) {
    auto& host = start();
    ASSERT_TRUE(host.connected()) << host.last_status;
    EXPECT_EQ(host.last_status, "status error=- connected=true pairing=false sessions=0");
    EXPECT_TRUE(logs.has("INFO connected to the service"));
}

TEST_F(HostServiceTest, ServiceRefusesAnAuthorizationSignedByAnotherDevice) {
    const auto url = room_socket_url(*check_service_url(service.url()), room_id(host_identity.device_id()), false);
    const auto forged = host_authorization(device_c, protocol::unix_time_micros() / 1'000'000);
    auto opened = runtime.block_on(with_timeout(kPatience, connect_service_with_timeout(url, forged)));
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(fmt_service_connect_error(opened->error()), R"(Refused { status: 403, code: "forbidden" })");
}

// A clock an hour ahead signs authorizations the service refuses; once it is set right, the next
// attempt signs anew and gets in.
TEST_F(HostServiceTest, RefusedAuthorizationIsForbiddenAndRetriedAfterTheFixedWait) {
    const auto offset = std::make_shared<std::atomic<std::uint64_t>>(3600);
    auto options = quick();
    options.service.unix_seconds = [offset] { return protocol::unix_time_micros() / 1'000'000 + offset->load(); };
    auto& host = start(options);
    ASSERT_TRUE(host.status([](const LinkStatus& s) { return s.service_error == "forbidden"; })) << host.last_status;
    EXPECT_EQ(host.last_status, "status error=forbidden connected=false pairing=false sessions=0");
    const std::string refusal = "WARN the service refused the host's signed authorization (is the clock right?)";
    ASSERT_TRUE(eventually([&] { return log_count(refusal) >= 3; }));
    EXPECT_FALSE(logs.has("INFO connected to the service"));

    offset->store(0);
    ASSERT_TRUE(host.connected()) << host.last_status;
    EXPECT_EQ(host.last_status, "status error=- connected=true pairing=false sessions=0");
}

TEST_F(HostServiceTest, UnreachableServiceIsLoggedAndRetried) {
    auto c = config();
    c.service_url = "http://127.0.0.1:1";
    auto& host = start(c, quick());
    EXPECT_TRUE(eventually([&] {
        const auto all = logs.lines();
        return std::count_if(all.begin(), all.end(), [](const std::string& l) {
                   return l.starts_with("INFO couldn't reach the service: Unreachable(");
               }) >= 2;
    }));
    EXPECT_EQ(host.link->link_status().service_connected, false);
}

// A service that takes the TCP connection but never answers the upgrade: each attempt gives up at
// its bound, and the host tries again.
TEST_F(HostServiceTest, AttemptThatGetsNoAnswerTimesOut) {
    service.pause();
    auto options = quick();
    options.service.times.connect_bound = 100ms;
    auto& host = start(options);
    EXPECT_TRUE(eventually([&] { return log_count("INFO couldn't reach the service: TimedOut") >= 2; }));
    service.resume();
    EXPECT_TRUE(host.connected()) << host.last_status;
}

// Each ping is answered, so a room that has nothing else to say stays open over many silence
// limits.
TEST_F(HostServiceTest, PingsKeepAQuietRoomOpen) {
    auto options = quick();
    options.service.times.ping = 20ms;
    options.service.times.silence = 500ms;
    auto& host = start(options);
    ASSERT_TRUE(host.connected());
    runtime.block_on(sleep_for(2s));
    EXPECT_FALSE(logs.has("INFO lost the service socket (closed without a code)"));
    // The answers are taken as life signs only, never as room frames.
    EXPECT_FALSE(logs.has("DEBUG ignored an unknown service frame"));
    EXPECT_TRUE(host.link->link_status().service_connected);
}

// A frozen service answers nothing, not even the pings: the socket counts as lost at a tick
// after the silence limit, and the host connects again once the service is back.
TEST_F(HostServiceTest, SilentServiceIsLostAndTheHostConnectsAgain) {
    auto options = quick();
    options.service.times.ping = 20ms;
    options.service.times.silence = 200ms;
    options.service.times.connect_bound = 300ms;
    auto& host = start(options);
    ASSERT_TRUE(host.connected());
    service.pause();
    ASSERT_TRUE(host.disconnected()) << host.last_status;
    EXPECT_TRUE(logs.has("INFO lost the service socket (closed without a code)"));
    service.resume();
    EXPECT_TRUE(host.connected()) << host.last_status;
}

// What QUIC sends over the relay while the service socket takes nothing waits in a queue of
// kRelayQueueCapacity datagrams; what does not fit is dropped, as a congested path drops, instead
// of piling up in the host's memory. Besides the queue only the forwarder's turn, the batch being
// written and what the kernel's socket buffers hold can have been taken.
TEST_F(HostServiceTest, RelayOutQueueDropsWhatASlowServiceSocketCannotTake) {
    auto& host = start();
    ASSERT_TRUE(host.connected()) << host.last_status;
    const auto mux = host.link->state()->mux();
    ASSERT_NE(mux, nullptr);
    const auto connection = std::make_shared<MuxConnection>(placeholder_address(999));
    mux->add_connection(connection);
    mux->set_relay_route(connection, RelayRoute::peer(PeerId{1, 2, 3, 4}));

    service.pause();
    constexpr std::size_t kSegment = 1200;
    constexpr std::size_t kSent = 60'000;
    const Bytes segment(kSegment, 0x5a);
    for (std::size_t i = 0; i < kSent; ++i) mux->send_transmit(connection->quic_addr(), segment);
    const std::uint64_t taken = kSent - mux->relay_dropped();
    service.resume();

    const std::size_t kernel_bytes = max_socket_buffer("tcp_wmem") + max_socket_buffer("tcp_rmem");
    EXPECT_GT(mux->relay_dropped(), 0u);
    EXPECT_LE(taken, kRelayQueueCapacity + 2 * kRelayTurn + kernel_bytes / kSegment) << "of " << kSent;
    mux->remove_connection(connection);
}

TEST_F(HostServiceTest, SecondHostOfTheSameIdentityTakesTheRoom) {
    auto& first = start();
    ASSERT_TRUE(first.connected());
    auto& second = start();
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(first.status([](const LinkStatus& s) { return s.service_error == "replaced"; }))
        << first.last_status << "\n" << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(first.last_status, "status error=replaced connected=false pairing=false sessions=0");
    EXPECT_TRUE(logs.has("WARN another host with this identity took the room: stopped"));
    EXPECT_EQ(log_count("INFO connected to the service"), 2u) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(second.link->link_status().service_connected);
}

// The service's close can come in while the host writes: the write fails at once, but the close
// frame's code still tells a host that another one replaced from one that lost its connection,
// and a replaced host must stop rather than connect again and take the room back. The scripted
// service answers nothing and keeps the connection open a while after its close frame, so pings
// are written (and fail) before the host's reader has the code.
TEST_F(HostServiceTest, ReplacedWhileAPingIsWrittenTheHostStillStops) {
    ::corvane::test::ScriptedService scripted(runtime.executor());
    auto c = config();
    c.service_url = scripted.url();
    auto options = quick();
    options.service.times.ping = 5ms;
    auto& host = start(std::move(c), options);
    auto peer = runtime.block_on(scripted.next());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(host.connected()) << host.last_status;
    runtime.block_on(peer->send_close_frame(4001));
    runtime.block_on(sleep_for(200ms));
    peer->drop();
    ASSERT_TRUE(host.status([](const LinkStatus& s) { return s.service_error == "replaced"; }))
        << host.last_status << "\n" << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.has("INFO lost the service socket (closed without a code)"));
    EXPECT_EQ(scripted.upgrades(), 1u);
}

TEST_F(HostServiceTest, SleepClosesTheSocketAndWakeConnectsAgain) {
    auto& host = start();
    ASSERT_TRUE(host.connected());
    host.link->set_host_asleep(true);
    ASSERT_TRUE(host.disconnected()) << host.last_status;
    EXPECT_TRUE(logged("INFO closed the service socket while the computer sleeps"));
    EXPECT_EQ(log_count("INFO connected to the service"), 1u);

    host.link->set_host_asleep(false);
    ASSERT_TRUE(host.connected()) << host.last_status;
    EXPECT_EQ(log_count("INFO connected to the service"), 2u);
    EXPECT_EQ(log_count("INFO closed the service socket while the computer sleeps"), 1u);
}

TEST_F(HostServiceTest, AsleepAtStartConnectsOnlyAfterTheWake) {
    auto c = config();
    auto started = start_host(runtime.executor(), std::move(c));
    ASSERT_TRUE(started);
    started->link.set_host_asleep(true);
    ASSERT_TRUE(start_host_tasks(runtime, started->link, quick()));
    runtime.block_on(sleep_for(200ms));
    EXPECT_FALSE(logs.has("INFO connected to the service"));
    started->link.set_host_asleep(false);
    EXPECT_TRUE(logged("INFO connected to the service"));
    started->link.shutdown_host();
}

TEST_F(HostServiceTest, ShutDownClosesTheSocketAndEndsTheLoop) {
    auto& host = start();
    ASSERT_TRUE(host.connected());
    host.link->shutdown_host();
    ASSERT_TRUE(host.disconnected()) << host.last_status;
    EXPECT_TRUE(logged("INFO host stopped"));
    EXPECT_FALSE(logs.has("INFO closed the service socket while the computer sleeps"));
    EXPECT_FALSE(start_host_tasks(runtime, *host.link));
}

}  // namespace
}  // namespace corvane::link::testing
