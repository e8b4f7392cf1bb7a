#pragma once

// Two link ends in one process on 127.0.0.1, for the benchmarks that measure the QUIC link: each
// end a Mux with its own socket and a QUIC endpoint, the path set to each other's loopback
// address, dialled and opened by the endpoints' own open sequence, then a link session on each
// side.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "transport/session_open.hpp"
#include "transport/quic_endpoint.hpp"

namespace corvane::bench {

using link::Bytes;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One end of the link: a mux with a socket on loopback, its entry for the peer and its endpoint.
struct End {
    std::shared_ptr<link::Mux> mux;
    std::optional<Receiver<link::RelayDatagram>> relay_out;
    std::shared_ptr<link::MuxConnection> peer;
    std::shared_ptr<link::QuicEndpoint> endpoint;
};

inline End make_end(Runtime& runtime, bool host) {
    End end;
    auto [tx, rx] = channel<link::RelayDatagram>(link::kRelayQueueCapacity);
    end.relay_out.emplace(std::move(rx));
    end.mux = link::start_mux(link::bind_mux_socket(runtime.executor()).value(), std::move(tx)).value();
    end.peer = std::make_shared<link::MuxConnection>(link::placeholder_address(1));
    end.mux->add_connection(end.peer);
    end.endpoint = link::QuicEndpoint::start(runtime.executor(), end.mux, host);
    return end;
}

inline link::SocketAddress loopback(const End& end) {
    return link::SocketAddress::v4({127, 0, 0, 1}, *end.mux->local_port());
}

// Points each end's direct path at the other's socket.
inline void join_directly(End& host, End& client) {
    host.mux->set_direct_address(host.peer, loopback(client));
    client.mux->set_direct_address(client.peer, loopback(host));
}

// A connection with its control stream, before its session starts.
struct Dialled {
    std::shared_ptr<link::LinkConnection> connection;
    std::optional<link::BidiStream> control;
};

inline asio::awaitable<Dialled> open_host(End& host, std::shared_ptr<const link::QuicConfig> config) {
    auto incoming = co_await host.endpoint->next_incoming();
    auto connection = (co_await incoming->accept(config)).value();
    (void)co_await connection->established();
    auto control = (co_await link::accept_control_stream(*connection)).value();
    co_return Dialled{connection, std::move(control)};
}

// `handshake_seconds` gets the time from the dial until the host confirmed the handshake.
inline asio::awaitable<Dialled> open_client(End& client, std::shared_ptr<const link::QuicConfig> config,
                                            double& handshake_seconds) {
    const auto dialled = Clock::now();
    auto connection = (co_await client.endpoint->connect(config, link::placeholder_address(1), "corvane")).value();
    (void)co_await connection->established();
    handshake_seconds = seconds_since(dialled);
    auto control = (co_await link::open_control_stream(*connection)).value();
    co_return Dialled{connection, std::move(control)};
}

// Dials from the client and accepts at the host, each on its own runtime.
inline std::pair<Dialled, Dialled> dial(Runtime& host_runtime, End& host, Runtime& client_runtime, End& client,
                                        const link::Identity& host_identity, const link::Identity& client_identity,
                                        double& handshake_seconds) {
    auto host_config = link::host_quic_config(host_identity, client_identity.device_id()).value();
    auto client_config = link::client_quic_config(client_identity, host_identity.device_id()).value();
    std::optional<Dialled> host_dialled;
    auto accepting = host_runtime.spawn(
        [](End& end, std::shared_ptr<const link::QuicConfig> config,
           std::optional<Dialled>& out) -> asio::awaitable<void> { out = co_await open_host(end, config); }(
            host, host_config, host_dialled),
        "accept");
    Dialled client_dialled = client_runtime.block_on(open_client(client, client_config, handshake_seconds));
    host_runtime.block_on(accepting.join());
    return {std::move(*host_dialled), std::move(client_dialled)};
}

// One end's link session, on the loopback path for good.
struct Opened {
    std::shared_ptr<link::LinkConnection> connection;
    std::shared_ptr<link::LinkSession> session;
    std::optional<Receiver<link::LinkEvent>> events;
    std::optional<WatchSender<link::PathKind>> path_cell;
};

inline Opened start_session(Runtime& runtime, Dialled dialled, bool is_host, std::shared_ptr<link::Mux> mux) {
    link::SessionOpening opening{
        .is_host = is_host,
        .peer_id = is_host ? "client" : "host",
        .peer_name = is_host ? "client" : "host",
        .mux = std::move(mux),
    };
    auto started = link::open_link_session(runtime.executor(), dialled.connection, std::move(*dialled.control),
                                           std::move(opening));
    started.path_cell.send(link::PathKind::Loopback);
    Opened opened{dialled.connection, std::move(started.session), std::nullopt, std::move(started.path_cell)};
    opened.events = opened.session->take_event_receiver();
    return opened;
}

// The bulk figure: `total` bytes on one unidirectional stream in 256 KiB writes.
inline asio::awaitable<void> bulk_send(std::shared_ptr<link::LinkConnection> connection, std::size_t total) {
    auto stream = (co_await connection->open_uni()).value();
    const Bytes piece(256 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
        std::vector<Bytes> pieces;
        pieces.push_back(piece);
        (void)co_await stream.write(std::move(pieces), sent + piece.size() >= total);
    }
}

// Bytes per second as the receiving end saw them arrive.
inline asio::awaitable<double> bulk_receive(std::shared_ptr<link::LinkConnection> connection, std::size_t total) {
    auto stream = co_await connection->accept_uni();
    std::size_t received = 0;
    const auto start = Clock::now();
    for (;;) {
        const Bytes piece = co_await stream->read_some();
        if (piece.empty()) break;
        received += piece.size();
    }
    const double seconds = seconds_since(start);
    if (received != total) std::fprintf(stderr, "bulk: %zu of %zu bytes\n", received, total);
    co_return static_cast<double>(received) / seconds;
}

}  // namespace corvane::bench
