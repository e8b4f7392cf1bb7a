// The QUIC link on loopback against plain UDP on loopback, in the same run.
//
// A host and a client session run over two Muxes with sockets on 127.0.0.1, each end on a
// runtime with one worker thread (one core per end). Measured:
// - control round trip: the client sends a control message, the host's session user echoes it,
//   the client's session user receives it; one message at a time. Beside it: a UDP datagram of
//   the same size echoed between two plain sockets.
// - datagram round trip: the same with a session datagram. Beside it: the same plain echo.
// - bulk: the host writes `bulk` bytes on one unidirectional stream in 256 KiB writes, the client
//   reads them all, before the sessions start. Beside it: one plain socket sends 1200-byte
//   datagrams to another as fast as it can for as long, and the bytes that arrived count.
//
// The handshake's time (the client's dial until the host confirmed it) is shown too.
//
// Usage: bench_quic_link [round trips] [message size] [bulk MiB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/certificate.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/link/quic_endpoint.hpp"

namespace {

using namespace corvane;
using namespace corvane::link;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

struct Settings {
    std::size_t round_trips = 5000;
    std::size_t size = 100;
    std::size_t bulk_mib = 512;
};

struct Timings {
    std::vector<double> micros;

    double percentile(double p) {
        std::sort(micros.begin(), micros.end());
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(micros.size())))];
    }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One end of the link: a mux with a socket on loopback, its entry for the peer and its endpoint.
struct End {
    std::shared_ptr<Mux> mux;
    std::optional<Receiver<RelayDatagram>> relay_out;
    std::shared_ptr<MuxConnection> peer;
    std::shared_ptr<QuicEndpoint> endpoint;
};

End make_end(Runtime& runtime, bool host) {
    End end;
    auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    end.relay_out.emplace(std::move(rx));
    end.mux = start_mux(bind_mux_socket(runtime.executor()).value(), std::move(tx)).value();
    end.peer = std::make_shared<MuxConnection>(placeholder_address(1));
    end.mux->add_connection(end.peer);
    end.endpoint = QuicEndpoint::start(runtime.executor(), end.mux, host);
    return end;
}

SocketAddress loopback(const End& end) { return SocketAddress::v4({127, 0, 0, 1}, *end.mux->local_port()); }

struct Opened {
    std::shared_ptr<LinkConnection> connection;
    std::shared_ptr<LinkSession> session;
    std::optional<Receiver<LinkEvent>> events;
};

Opened start(Runtime& runtime, std::shared_ptr<LinkConnection> connection, BidiStream control, bool is_host,
             std::shared_ptr<Mux> mux) {
    auto [path_tx, path_rx] = watch(PathKind::Loopback);
    static std::vector<WatchSender<PathKind>> cells;
    cells.push_back(std::move(path_tx));
    Opened opened{connection, nullptr, std::nullopt};
    opened.session = start_link_session(runtime.executor(), SessionSetup{
                                                                .control_recv = std::move(control.recv),
                                                                .peer_id = is_host ? "client" : "host",
                                                                .peer_name = is_host ? "client" : "host",
                                                                .control_send = std::move(control.send),
                                                                .connection = connection,
                                                                .path_watch = std::move(path_rx),
                                                                .mux = std::move(mux),
                                                                .end_reason = {},
                                                                .on_end = [] {},
                                                                .is_host = is_host,
                                                            });
    opened.events = opened.session->take_event_receiver();
    return opened;
}

// A connection with its control stream, before its session starts.
struct Dialled {
    std::shared_ptr<LinkConnection> connection;
    std::optional<BidiStream> control;
};

asio::awaitable<Dialled> open_host(End& host, std::shared_ptr<const QuicConfig> config) {
    auto incoming = co_await host.endpoint->next_incoming();
    auto connection = (co_await incoming->accept(config)).value();
    (void)co_await connection->established();
    auto control = co_await connection->accept_bidi();
    Bytes opening(1);
    (void)co_await control->recv.read_exact(opening);
    co_return Dialled{connection, std::move(control)};
}

asio::awaitable<Dialled> open_client(End& client, std::shared_ptr<const QuicConfig> config, double& handshake_seconds) {
    const auto dialled = Clock::now();
    auto connection = (co_await client.endpoint->connect(config, placeholder_address(1), "corvane")).value();
    (void)co_await connection->established();
    handshake_seconds = seconds_since(dialled);
    auto control = (co_await connection->open_bidi()).value();
    std::vector<Bytes> opening;
    opening.push_back(Bytes{0xD1});
    (void)co_await control.send.write(std::move(opening));
    co_return Dialled{connection, std::move(control)};
}

// The host's session user: echoes every control message and datagram.
asio::awaitable<void> echo_events(std::shared_ptr<LinkSession> session, Receiver<LinkEvent>& events) {
    while (auto event = co_await events.recv()) {
        if (auto* control = std::get_if<LinkEvent::Control>(&event->value)) {
            (void)co_await session->send_control(std::move(control->bytes));
        } else if (const auto* datagram = std::get_if<LinkEvent::Datagram>(&event->value)) {
            session->send_datagram(datagram->bytes);
        } else if (std::holds_alternative<LinkEvent::Ended>(event->value)) {
            co_return;
        }
    }
}

// The next control message or datagram the client's user gets.
asio::awaitable<void> next_reply(Receiver<LinkEvent>& events) {
    while (auto event = co_await events.recv()) {
        if (std::holds_alternative<LinkEvent::Control>(event->value) ||
            std::holds_alternative<LinkEvent::Datagram>(event->value)) {
            co_return;
        }
    }
}

asio::awaitable<Timings> control_round_trips(Opened& client, const Settings& settings) {
    Timings timings;
    const Bytes message(settings.size, 0x42);
    for (std::size_t i = 0; i < settings.round_trips; ++i) {
        const auto start = Clock::now();
        (void)co_await client.session->send_control(message);
        co_await next_reply(*client.events);
        timings.micros.push_back(seconds_since(start) * 1e6);
    }
    co_return timings;
}

asio::awaitable<Timings> datagram_round_trips(Opened& client, const Settings& settings) {
    Timings timings;
    const Bytes message(settings.size, 0x17);
    for (std::size_t i = 0; i < settings.round_trips; ++i) {
        const auto start = Clock::now();
        client.session->send_datagram(message);
        co_await next_reply(*client.events);
        timings.micros.push_back(seconds_since(start) * 1e6);
    }
    co_return timings;
}

asio::awaitable<void> bulk_send(std::shared_ptr<LinkConnection> connection, std::size_t total) {
    auto stream = (co_await connection->open_uni()).value();
    const Bytes piece(256 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
        std::vector<Bytes> pieces;
        pieces.push_back(piece);
        (void)co_await stream.write(std::move(pieces), sent + piece.size() >= total);
    }
}

asio::awaitable<double> bulk_receive(std::shared_ptr<LinkConnection> connection, std::size_t total) {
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

// Plain UDP: one socket echoes, the other measures, one datagram at a time.
asio::awaitable<void> udp_echo(ip::udp::socket& socket) {
    Bytes buffer(65536);
    ip::udp::endpoint from;
    for (;;) {
        const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
        co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, asio::use_awaitable);
    }
}

asio::awaitable<Timings> udp_round_trips(ip::udp::socket& socket, ip::udp::endpoint peer, const Settings& settings) {
    Timings timings;
    const Bytes message(settings.size, 0x42);
    Bytes buffer(65536);
    ip::udp::endpoint from;
    for (std::size_t i = 0; i < settings.round_trips; ++i) {
        const auto start = Clock::now();
        co_await socket.async_send_to(asio::buffer(message), peer, asio::use_awaitable);
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
        timings.micros.push_back(seconds_since(start) * 1e6);
    }
    co_return timings;
}

asio::awaitable<void> udp_blast(ip::udp::socket& socket, ip::udp::endpoint peer, Clock::time_point until) {
    const Bytes datagram(1200, 0x5a);
    while (Clock::now() < until) {
        for (int i = 0; i < 64; ++i) {
            error_code ec;
            socket.send_to(asio::buffer(datagram), peer, 0, ec);
            if (ec) co_await socket.async_wait(ip::udp::socket::wait_write, asio::use_awaitable);
        }
    }
}

asio::awaitable<std::size_t> udp_count(ip::udp::socket& socket, Clock::time_point until) {
    Bytes buffer(65536);
    std::size_t bytes = 0;
    ip::udp::endpoint from;
    for (;;) {
        auto received = co_await with_timeout(until - Clock::now(),
                                              socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable));
        if (!received) co_return bytes;
        bytes += *received;
        // Then what else waits, without the runtime, as the Mux's receive task does.
        for (int i = 0; i < 64; ++i) {
            error_code ec;
            const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) break;
            bytes += n;
        }
    }
}

void print_round_trips(const char* what, Timings quic, Timings udp) {
    std::printf("%-24s median %8.1f us   p99 %8.1f us   |  plain UDP median %8.1f us   p99 %8.1f us\n", what,
                quic.percentile(0.5), quic.percentile(0.99), udp.percentile(0.5), udp.percentile(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (argc > 1) settings.round_trips = std::strtoul(argv[1], nullptr, 10);
    if (argc > 2) settings.size = std::strtoul(argv[2], nullptr, 10);
    if (argc > 3) settings.bulk_mib = std::strtoul(argv[3], nullptr, 10);

    Runtime host_runtime({.name = "bench-host", .workers = 1});
    Runtime client_runtime({.name = "bench-client", .workers = 1});
    const Identity host_identity = generate_identity();
    const Identity client_identity = generate_identity();
    End host = make_end(host_runtime, true);
    End client = make_end(client_runtime, false);
    host.mux->set_direct_address(host.peer, loopback(client));
    client.mux->set_direct_address(client.peer, loopback(host));

    auto host_config = host_quic_config(host_identity, client_identity.device_id()).value();
    auto client_config = client_quic_config(client_identity, host_identity.device_id()).value();
    std::optional<Dialled> host_dialled;
    auto accepting = host_runtime.spawn(
        [](End& end, std::shared_ptr<const QuicConfig> config, std::optional<Dialled>& out) -> asio::awaitable<void> {
            out = co_await open_host(end, config);
        }(host, host_config, host_dialled),
        "accept");
    double handshake_seconds = 0;
    Dialled client_dialled = client_runtime.block_on(open_client(client, client_config, handshake_seconds));
    host_runtime.block_on(accepting.join());

    // The bulk stream goes before the sessions start: a client's session takes every stream the
    // host opens for a video frame.
    const std::size_t total = settings.bulk_mib * 1024 * 1024;
    host_runtime.spawn(bulk_send(host_dialled->connection, total), "bulk send");
    const double quic_rate = client_runtime.block_on(bulk_receive(client_dialled.connection, total));
    const double quic_seconds = static_cast<double>(total) / quic_rate;

    std::optional<Opened> host_side =
        start(host_runtime, host_dialled->connection, std::move(*host_dialled->control), true, host.mux);
    Opened client_side =
        start(client_runtime, client_dialled.connection, std::move(*client_dialled.control), false, client.mux);
    host_runtime.spawn(echo_events(host_side->session, *host_side->events), "echo");

    // Plain UDP on the same loopback, same sizes.
    ip::udp::socket udp_a(host_runtime.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0));
    ip::udp::socket udp_b(client_runtime.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0));
    host_runtime.spawn(udp_echo(udp_a), "udp echo");

    const Timings control = client_runtime.block_on(control_round_trips(client_side, settings));
    const Timings udp_control = client_runtime.block_on(udp_round_trips(udp_b, udp_a.local_endpoint(), settings));
    const Timings datagram = client_runtime.block_on(datagram_round_trips(client_side, settings));
    const Timings udp_datagram = client_runtime.block_on(udp_round_trips(udp_b, udp_a.local_endpoint(), settings));

    std::printf("QUIC link on loopback, one worker thread per end, %zu round trips of %zu bytes\n", settings.round_trips,
                settings.size);
    std::printf("%-24s %8.2f ms (until the host confirmed it)\n", "handshake", handshake_seconds * 1e3);
    print_round_trips("control message", control, udp_control);
    print_round_trips("datagram", datagram, udp_datagram);

    ip::udp::socket blast_from(host_runtime.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0));
    ip::udp::socket blast_to(client_runtime.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0));
    blast_to.non_blocking(true);
    blast_to.set_option(ip::udp::socket::receive_buffer_size(4 * 1024 * 1024));
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quic_seconds));
    host_runtime.spawn(udp_blast(blast_from, blast_to.local_endpoint(), until), "udp blast");
    const std::size_t udp_bytes = client_runtime.block_on(udp_count(blast_to, until + 100ms));
    const double udp_rate = static_cast<double>(udp_bytes) / quic_seconds;
    std::printf("%-24s %8.1f Mbit/s (%zu MiB)        |  plain UDP %8.1f Mbit/s arrived (1200-byte datagrams)\n",
                "bulk over one stream", quic_rate * 8 / 1e6, settings.bulk_mib, udp_rate * 8 / 1e6);

    client.endpoint->close(0, "closed");
    host.endpoint->close(0, "closed");
    std::fflush(stdout);
    std::_Exit(0);
}
