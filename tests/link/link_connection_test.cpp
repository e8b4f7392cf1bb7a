// QUIC connections driven by their endpoints over two real muxes on loopback.
#include <mutex>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "link/testing/test_keys.hpp"
#include "transport/quic_endpoint.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;

// One end of the connection: a mux on its own UDP socket, the mux's entry for the other end, and
// the QUIC endpoint that runs over the mux. relay_rx is only held, not read, because the two ends
// reach each other by direct address.
struct ConnectionSide {
    std::shared_ptr<Mux> mux;
    std::optional<Receiver<RelayDatagram>> relay_rx;
    std::shared_ptr<MuxConnection> peer;
    std::shared_ptr<QuicEndpoint> endpoint;
};

// Looks at the statistics of the client's connection as each of its datagrams leaves the socket.
struct StatisticsWatch {
    // Called for each datagram just before it goes to the socket. Bytes are added even while the
    // connection is unknown, because sent_bytes has to cover the handshake too: with 1,200 bytes
    // gone before and 1,200 leaving now, it must already be at least 2,400.
    void leaving(std::size_t bytes) {
        std::lock_guard lock(mutex);
        left += bytes;
        if (!connection) return;
        ++looks;
        if (connection->stats().sent_bytes < left) ++behind;
    }

    std::mutex mutex;
    std::shared_ptr<LinkConnection> connection;
    std::uint64_t left = 0;    // bytes handed to the socket
    std::uint64_t looks = 0;   // datagrams that left while the connection was known
    std::uint64_t behind = 0;  // looks that found fewer bytes counted than had left
};

// The placeholder is the name this side uses for the other one; the real address is set later by
// the fixture. A host also gets a standing configuration with no device in it, and accept_one then
// gives each connection a configuration of its own.
ConnectionSide make_side(Runtime& runtime, std::uint64_t peer_placeholder, bool host, MuxWriter writer = write_to_socket) {
    ConnectionSide side;
    auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    side.relay_rx.emplace(std::move(rx));
    side.mux = start_mux(bind_mux_socket(runtime.executor()).value(), std::move(tx), std::move(writer)).value();
    side.peer = std::make_shared<MuxConnection>(placeholder_address(peer_placeholder));
    side.mux->add_connection(side.peer);
    const auto standing = host ? host_quic_config(test::identity_of(test::kSeedB), std::nullopt).value() : nullptr;
    side.endpoint = QuicEndpoint::start(runtime.executor(), side.mux, host, standing);
    return side;
}

SocketAddress loopback(const ConnectionSide& side) { return SocketAddress::v4({127, 0, 0, 1}, *side.mux->local_port()); }

class LinkConnectionTest : public ::testing::Test {
protected:
    LinkConnectionTest() {
        // The ports are known only once both muxes are bound, so the addresses are exchanged after
        // both members are built.
        host_.mux->set_direct_address(host_.peer, loopback(client_));
        client_.mux->set_direct_address(client_.peer, loopback(host_));
    }
    ~LinkConnectionTest() override {
        client_.endpoint->close(0, "closed");
        host_.endpoint->close(0, "closed");
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        // value() throws when the 10 seconds run out, so a stuck coroutine fails the test instead
        // of hanging it.
        return runtime_.block_on(with_timeout(10s, std::move(body))).value();
    }

public:
    asio::awaitable<std::shared_ptr<LinkConnection>> accept_one(std::optional<DeviceId> device) {
        auto incoming = co_await host_.endpoint->next_incoming();
        co_return (co_await incoming->accept(host_quic_config(host_identity_, device).value())).value();
    }

    asio::awaitable<std::shared_ptr<LinkConnection>> dial(DeviceId host) {
        // Placeholder 1 is the mux's entry for the host, not a real address; the mux sends to the
        // loopback address set for that entry.
        auto config = client_quic_config(client_identity_, host).value();
        co_return (co_await client_.endpoint->connect(config, placeholder_address(1), "corvane")).value();
    }

    Runtime runtime_{{.name = "link-test", .workers = 2}};
    Identity client_identity_ = test::identity_of(test::kSeedA);
    Identity host_identity_ = test::identity_of(test::kSeedB);
    // Declared before client_, whose writer captures it: members are built in this order.
    std::shared_ptr<StatisticsWatch> watch_ = std::make_shared<StatisticsWatch>();
    ConnectionSide host_ = make_side(runtime_, 1, true);
    ConnectionSide client_ = make_side(runtime_, 1, false,
                             [watch = watch_](UdpSocket& socket, const SocketAddress& to, ByteView bytes) {
                                 watch->leaving(bytes.size());
                                 return write_to_socket(socket, to, bytes);
                             });
};

// The host's half: accepts the device, echoes its hello, reads its datagram, waits for its close.
// (GCC 12 cannot compile co_await inside the test macros, nor braced lists in a coroutine.)
asio::awaitable<void> echo_host(LinkConnectionTest& test, DeviceId device, std::shared_ptr<CloseCause> seen) {
    auto connection = co_await test.accept_one(device);
    const auto established = co_await connection->established();
    EXPECT_TRUE(established);
    EXPECT_EQ(connection->peer_device_key(), device);
    auto control = co_await connection->accept_bidi();
    EXPECT_TRUE(control);
    Bytes hello(5);
    const bool read = co_await control->recv.read_exact(hello);
    EXPECT_TRUE(read);
    std::vector<Bytes> pieces;
    pieces.push_back(hello);
    // The true ends this direction of the stream, which the client sees as an empty read and
    // End::Finished after the echo.
    const auto written = co_await control->send.write(std::move(pieces), true);
    EXPECT_TRUE(written);
    const auto datagram = co_await connection->read_datagram();
    EXPECT_EQ(datagram, Bytes(1100, 7));
    connection->send_datagram(Bytes(3, 9));
    *seen = co_await connection->closed();
}

asio::awaitable<CloseCause> hello_client(LinkConnectionTest& test) {
    auto connection = co_await test.dial(test.host_identity_.device_id());
    const auto established = co_await connection->established();
    EXPECT_TRUE(established);
    EXPECT_EQ(connection->peer_device_key(), test.host_identity_.device_id());
    auto control = (co_await connection->open_bidi()).value();
    std::vector<Bytes> pieces;
    // Two pieces in one write must arrive as the five joined bytes that the host reads.
    pieces.push_back(Bytes{'h', 'e'});
    pieces.push_back(Bytes{'l', 'l', 'o'});
    const auto written = co_await control.send.write(std::move(pieces));
    EXPECT_TRUE(written);
    Bytes echo(5);
    const bool read = co_await control.recv.read_exact(echo);
    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(echo.begin(), echo.end()), "hello");
    const Bytes rest = co_await control.recv.read_some();
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(control.recv.end(), RecvStream::End::Finished);
    // 1,100 bytes is the largest datagram taken; one byte more is refused at once, and the first
    // datagram the host reads is the 1,100-byte one.
    EXPECT_FALSE(connection->send_datagram(Bytes(1101, 7)));
    EXPECT_TRUE(connection->send_datagram(Bytes(1100, 7)));
    const auto answer = co_await connection->read_datagram();
    EXPECT_EQ(answer, Bytes(3, 9));
    connection->close(3, "replaced by a newer session");
    co_return co_await connection->closed();
}

TEST_F(LinkConnectionTest, HandshakeStreamsAndDatagramsOverLoopback) {
    auto seen = std::make_shared<CloseCause>();
    auto host = runtime_.spawn(echo_host(*this, client_identity_.device_id(), seen), "host");
    EXPECT_EQ(run(hello_client(*this)),
              (CloseCause{CloseCause::Kind::LocalApplication, 3, "replaced by a newer session"}));
    // The host's coroutine writes seen as its last step, so it is joined before the value is read.
    // The same close is local at the client and the peer's at the host, with code and reason
    // unchanged.
    runtime_.block_on(host.join());
    EXPECT_EQ(*seen, (CloseCause{CloseCause::Kind::PeerApplication, 3, "replaced by a newer session"}));
}

// The host's half of a bulk transfer: reads the client's stream to its end, then waits for the
// close.
asio::awaitable<void> drain_host(LinkConnectionTest& test, DeviceId device) {
    auto connection = co_await test.accept_one(device);
    auto stream = co_await connection->accept_bidi();
    EXPECT_TRUE(stream);
    if (stream) {
        while (!(co_await stream->recv.read_some()).empty()) {
        }
    }
    co_await connection->closed();
}

asio::awaitable<bool> bulk_client(LinkConnectionTest& test) {
    auto connection = co_await test.dial(test.host_identity_.device_id());
    const auto established = co_await connection->established();
    EXPECT_TRUE(established);
    {
        // The writer reads this pointer under the same lock. Setting it after the handshake means
        // looks counts only later datagrams, while left already holds the earlier bytes.
        std::lock_guard lock(test.watch_->mutex);
        test.watch_->connection = connection;
    }
    auto stream = (co_await connection->open_bidi()).value();
    std::vector<Bytes> pieces;
    pieces.push_back(Bytes(200'000, 7));
    const auto written = co_await stream.send.write(std::move(pieces), true);
    EXPECT_TRUE(written);
    // Wait until the stream's data is through before closing, as a QUIC close abandons whatever is
    // still unsent.
    co_await connection->flushed();
    connection->close(0, "closed");
    co_await connection->closed();
    co_return true;
}

// The statistics are the connection's own at the moment they are asked for: as each datagram
// leaves, every byte handed to the socket so far is already counted as sent.
TEST_F(LinkConnectionTest, StatisticsCountEveryDatagramThatHasLeft) {
    auto host = runtime_.spawn(drain_host(*this, client_identity_.device_id()), "host");
    EXPECT_TRUE(run(bulk_client(*this)));
    runtime_.block_on(host.join());
    std::lock_guard lock(watch_->mutex);
    // Guards against an empty pass: 200,000 bytes need over 100 datagrams as long as each carries
    // less than 2,000 of them.
    EXPECT_GT(watch_->looks, 100u);
    EXPECT_EQ(watch_->behind, 0u) << "of " << watch_->looks;
    // The client's mux writer holds the watch and the watch holds the connection, so this
    // reference is dropped before the fixture is torn down.
    watch_->connection.reset();
}

}  // namespace
}  // namespace corvane::link
