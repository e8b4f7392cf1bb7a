/*
 * Builds two muxes in one process, joins them through a relay pump or by their loopback addresses,
 * and opens a link session between them. The constructor prepares each end's mux, peer entry and
 * endpoint; open() then runs both opening sequences side by side, because each waits on the other.
 * Each end pins the other's device id, taken from the two identities made at the start. An end
 * that fails part way keeps what it had reached, so its later fields stay empty.
 */
#include "link/testing/session_pair.hpp"

#include "corvane/link/hex.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::link::testing {

namespace {

using namespace std::chrono_literals;

// Bounds each end's opening separately. Both run at once, so open() takes about this long at
// worst, not twice as long.
constexpr auto kPatience = 20s;
// The host's relay route and the pump's client entry must both use this id, or the two would not
// refer to the same client.
const PeerId kClientPeer{0xC1, 0x1E, 0x47, 0x01};

}  // namespace

SessionPair::SessionPair(Runtime& runtime, SessionPairOptions options)
    : runtime_(runtime),
      options_(std::move(options)),
      client_identity_(test::identity_of(test::kSeedA)),
      host_identity_(test::identity_of(test::kSeedB)),
      client_certificate_(build_certificate(client_identity_)),
      host_certificate_(build_certificate(host_identity_)) {
    // The host comes first because make_socket promises that order. Both ends must exist before
    // they are joined, as each direct address needs the other's port.
    host = make_end(true);
    client = make_end(false);
    if (options_.relay) {
        // The pump takes over the receiving side of both relay queues, so relay_out of either end
        // must not be read afterwards.
        pump.emplace(runtime_.executor(), host.mux, std::move(*host.relay_out));
        host.mux->set_relay_route(host.peer, RelayRoute::peer(kClientPeer));
        client.mux->set_relay_route(client.peer, RelayRoute::host());
        pump->add_client(kClientPeer, client.mux, std::move(*client.relay_out));
    } else {
        host.mux->set_direct_address(host.peer, SocketAddress::v4({127, 0, 0, 1}, client.port()));
        client.mux->set_direct_address(client.peer, SocketAddress::v4({127, 0, 0, 1}, host.port()));
    }
}

SessionPair::~SessionPair() {
    client.endpoint->close(0, "closed");
    host.endpoint->close(0, "closed");
}

SessionEnd SessionPair::make_end(bool is_host) {
    SessionEnd end;
    auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    end.relay_out.emplace(std::move(rx));
    UdpSocket socket = options_.make_socket ? options_.make_socket(is_host) : bind_mux_socket(runtime_.executor()).value();
    // Every direct send, QUIC and probes alike, leaves through here.
    const auto writer = [blackhole = blackhole_](UdpSocket& socket, const SocketAddress& to, ByteView bytes) {
        // A blackholed send reports success, so the mux sees what real packet loss would look like
        // and not a socket error. The lambda holds its own reference to the switch, which it may
        // outlive the pair with.
        return *blackhole ? error_code{} : write_to_socket(socket, to, bytes);
    };
    end.mux = start_mux(std::move(socket), std::move(tx), writer).value();
    // open_client() dials this same placeholder address, so the two have to stay equal.
    end.peer = std::make_shared<MuxConnection>(placeholder_address(1));
    end.mux->add_connection(end.peer);
    // The host's endpoint starts with a config that expects no particular device; open_host()
    // passes accept() the one pinned to the client. The client supplies its config only when it
    // dials.
    const auto standing = is_host ? host_quic_config(host_identity_, std::nullopt).value() : nullptr;
    end.endpoint = QuicEndpoint::start(runtime_.executor(), end.mux, is_host, standing);
    return end;
}

void SessionPair::start(SessionEnd& end, BidiStream control, bool is_host) {
    // Each end names the other's identity: the host gets the client's id and the client the
    // host's.
    const DeviceId& peer = is_host ? client_identity_.device_id() : host_identity_.device_id();
    SessionOpening opening{
        .is_host = is_host,
        .peer_id = hex_encode(peer.bytes()),
        .peer_name = is_host ? "client device" : "host device",
        .mux = end.mux,
        .video_hook = is_host ? options_.video_hook : VideoStreamHook{},
    };
    // Needs end.connection to be set already, and takes over the control stream.
    auto opened = open_link_session(runtime_.executor(), end.connection, std::move(control), std::move(opening));
    end.session = std::move(opened.session);
    end.path_cell.emplace(std::move(opened.path_cell));
    const bool leave = is_host ? options_.leave_host_events : options_.leave_client_events;
    // When the events are left in the session, end.events stays empty and the session's user takes
    // the receiver.
    if (!leave) end.events = end.session->take_event_receiver();
}

asio::awaitable<bool> SessionPair::open_client() {
    auto config = client_quic_config(client_identity_, host_identity_.device_id()).value();
    auto dialled = co_await client.endpoint->connect(config, placeholder_address(1), "corvane");
    if (!dialled) co_return false;
    // Stored before the handshake is awaited, so a failed opening still leaves the connection in
    // `client`.
    client.connection = *dialled;
    const auto established = co_await client.connection->established();
    if (!established) co_return false;
    auto control = co_await open_control_stream(*client.connection);
    if (!control) co_return false;
    // The flag tells the two ends apart: the client passes false here and the host true.
    client.keys = path_keys(*client.connection, false);
    if (!client.keys) co_return false;
    start(client, std::move(*control), false);
    co_return true;
}

asio::awaitable<bool> SessionPair::open_host() {
    auto config = host_quic_config(host_identity_, client_identity_.device_id()).value();
    auto incoming = co_await host.endpoint->next_incoming();
    if (!incoming) co_return false;
    // The pinned config replaces the standing one for this connection, so the host expects exactly
    // the client's device id.
    auto accepted = co_await incoming->accept(config);
    if (!accepted) co_return false;
    host.connection = *accepted;
    const auto established = co_await host.connection->established();
    if (!established) co_return false;
    auto control = co_await accept_control_stream(*host.connection);
    if (!control) co_return false;
    host.keys = path_keys(*host.connection, true);
    if (!host.keys) co_return false;
    start(host, std::move(*control), true);
    co_return true;
}

asio::awaitable<void> SessionPair::host_side() {
    const auto opened = co_await with_timeout(kPatience, open_host());
    // The spawned task returns nothing, so its result travels through this atomic. A timeout
    // counts as a failure.
    host_opened_ = opened.value_or(false);
}

bool SessionPair::open() {
    // The host has to run as its own task, because block_on below occupies this thread until the
    // client end is done.
    auto host_done = runtime_.spawn(host_side(), "host end");
    const auto client_opened = runtime_.block_on(with_timeout(kPatience, open_client())).value_or(false);
    // Joining first makes host_opened_ final before it is read, and leaves no host task using the
    // pair after open() returns. If the client fails early, this may still wait out the host's own
    // timeout.
    runtime_.block_on(host_done.join());
    return client_opened && host_opened_;
}

}  // namespace corvane::link::testing
