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
#include "corvane/link/hex.hpp"
#include "identity/certificate.hpp"
#include "transport/session_setup.hpp"
#include "transport/quic_endpoint.hpp"

#include "loopback_link.hpp"

namespace {

using namespace corvane;
using namespace corvane::link;
using namespace corvane::bench;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

struct Settings {
    std::size_t round_trips = 5000;
    std::size_t size = 100;
    std::size_t bulk_mib = 512;
};

struct Timings {
    std::vector<double> micros;

    double percentile(double p) const { return bench::percentile(micros, p); }
};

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
    join_directly(host, client);
    double handshake_seconds = 0;
    auto [host_dialled, client_dialled] =
        dial(host_runtime, host, client_runtime, client, host_identity, client_identity, handshake_seconds);

    // The bulk stream goes before the sessions start: a client's session takes every stream the
    // host opens for a video frame.
    const std::size_t total = settings.bulk_mib * 1024 * 1024;
    host_runtime.spawn(bulk_send(host_dialled.connection, total), "bulk send");
    const double quic_rate = client_runtime.block_on(bulk_receive(client_dialled.connection, total));
    const double quic_seconds = static_cast<double>(total) / quic_rate;

    Opened host_side = start_session(host_runtime, std::move(host_dialled), true, host.mux);
    Opened client_side = start_session(client_runtime, std::move(client_dialled), false, client.mux);
    host_runtime.spawn(echo_events(host_side.session, *host_side.events), "echo");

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
