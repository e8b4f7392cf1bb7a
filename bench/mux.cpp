// Datagrams per second through the Mux on loopback against plain Asio UDP, in the same run.
//
// Both variants run the same echo: a client keeps `window` datagrams of `size` bytes in flight
// to an echo peer and sends a new one for each that comes back, until `count` have made the
// round trip. Plain: two Asio UDP sockets, one async receive per datagram and non-blocking
// sends. Mux: two Muxes, send_transmit -> socket -> receive task -> receive queue -> the echo
// task's send_transmit -> ... -> the client's receive queue; the echo and client tasks run on
// their Mux's strand, as a QUIC driver would. Each variant runs `rounds` times, alternating, on
// a runtime of `workers` threads; the best run of each is reported.
//
// Usage: bench_mux [count] [size] [window] [rounds] [workers] [only: plain, drained or mux]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "paths/mux.hpp"

namespace {

using namespace corvane;
using namespace corvane::link;
namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

struct Settings {
    std::size_t count = 200000;
    std::size_t size = 1200;
    std::size_t window = 32;
    int rounds = 3;
    unsigned workers = 2;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Plain Asio: the baseline, as Asio is usually used (one asynchronous receive per datagram) or,
// with `drain`, also reading what else is waiting without the runtime, as the Mux does.

// The next datagram: after an asynchronous receive, up to 64 more are read directly.
class PlainReader {
public:
    PlainReader(ip::udp::socket& socket, bool drain) : socket_(socket), drain_(drain), buffer_(65536) {}

    asio::awaitable<std::span<const std::uint8_t>> next() {
        if (drain_ && burst_ > 0) {
            error_code ec;
            const std::size_t n = socket_.receive_from(asio::buffer(buffer_), from_, 0, ec);
            if (!ec) {
                --burst_;
                co_return std::span(buffer_).first(n);
            }
        }
        const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buffer_), from_, asio::use_awaitable);
        burst_ = 64;
        co_return std::span(buffer_).first(n);
    }
    const ip::udp::endpoint& from() const { return from_; }

private:
    ip::udp::socket& socket_;
    const bool drain_;
    Bytes buffer_;
    ip::udp::endpoint from_;
    int burst_ = 0;
};

asio::awaitable<void> plain_echo(ip::udp::socket& socket, bool drain) {
    PlainReader reader(socket, drain);
    for (;;) {
        const auto datagram = co_await reader.next();
        error_code ec;
        socket.send_to(asio::buffer(datagram.data(), datagram.size()), reader.from(), 0, ec);
    }
}

asio::awaitable<void> plain_client(ip::udp::socket& socket, ip::udp::endpoint peer, Settings s, bool drain) {
    const Bytes payload(s.size, 0x5A);
    PlainReader reader(socket, drain);
    std::size_t sent = 0;
    error_code ec;
    for (; sent < s.window; ++sent) socket.send_to(asio::buffer(payload), peer, 0, ec);
    for (std::size_t back = 0; back < s.count; ++back) {
        co_await reader.next();
        if (sent < s.count) {
            socket.send_to(asio::buffer(payload), peer, 0, ec);
            ++sent;
        }
    }
}

double run_plain(Runtime& rt, const Settings& s, bool drain) {
    ip::udp::socket client(rt.executor(), ip::udp::endpoint(ip::udp::v6(), 0));
    ip::udp::socket echo(rt.executor(), ip::udp::endpoint(ip::udp::v6(), 0));
    client.non_blocking(true);
    echo.non_blocking(true);
    const ip::udp::endpoint echo_at(ip::address_v6::loopback(), echo.local_endpoint().port());
    auto echo_task = rt.spawn(plain_echo(echo, drain), "plain echo");
    const auto start = Clock::now();
    rt.block_on(plain_client(client, echo_at, s, drain));
    const double elapsed = seconds_since(start);
    echo_task.abort();
    rt.block_on(echo_task.join());
    return 2.0 * static_cast<double>(s.count) / elapsed;
}

// The Mux.

asio::awaitable<void> send(Mux& mux, const SocketAddress& to, std::span<const std::uint8_t> bytes) {
    while (mux.send_transmit(to, bytes) == SendResult::WouldBlock) co_await mux.wait_writable();
}

// As a QUIC driver takes them: wait for one datagram, then take what else is queued.
asio::awaitable<void> mux_echo(std::shared_ptr<Mux> mux) {
    for (;;) {
        std::optional<ReceivedDatagram> datagram = co_await mux->receive();
        while (datagram) {
            co_await send(*mux, datagram->quic_addr, datagram->bytes);
            datagram = mux->try_receive();
        }
    }
}

asio::awaitable<void> mux_client(std::shared_ptr<Mux> mux, SocketAddress peer, Settings s) {
    const Bytes payload(s.size, 0x5A);
    std::size_t sent = 0;
    for (; sent < s.window; ++sent) co_await send(*mux, peer, payload);
    std::size_t back = 0;
    while (back < s.count) {
        std::optional<ReceivedDatagram> datagram = co_await mux->receive();
        for (; datagram && back < s.count; datagram = mux->try_receive()) {
            ++back;
            if (sent < s.count) {
                co_await send(*mux, peer, payload);
                ++sent;
            }
        }
    }
}

SocketAddress loopback(std::uint16_t port) {
    return SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port);
}

double run_mux(Runtime& rt, const Settings& s) {
    auto [client_relay, client_relay_rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    auto [echo_relay, echo_relay_rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    auto client = start_mux(bind_mux_socket(rt.executor()).value(), std::move(client_relay)).value();
    auto echo = start_mux(bind_mux_socket(rt.executor()).value(), std::move(echo_relay)).value();
    const SocketAddress client_at = loopback(client->local_port().value());
    const SocketAddress echo_at = loopback(echo->local_port().value());

    auto echo_at_client = std::make_shared<MuxConnection>(placeholder_address(1));
    client->add_connection(echo_at_client);
    client->set_direct_address(echo_at_client, echo_at);
    auto client_at_echo = std::make_shared<MuxConnection>(placeholder_address(2));
    echo->add_connection(client_at_echo);
    echo->set_direct_address(client_at_echo, client_at);

    auto echo_task = spawn_on(*echo->strand(), mux_echo(echo), "mux echo");
    const auto start = Clock::now();
    auto client_task = spawn_on(*client->strand(), mux_client(client, placeholder_address(1), s), "mux client");
    rt.block_on(client_task.join());
    const double elapsed = seconds_since(start);
    echo_task.abort();
    rt.block_on(echo_task.join());
    return 2.0 * static_cast<double>(s.count) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (argc > 1) s.count = std::strtoul(argv[1], nullptr, 10);
    if (argc > 2) s.size = std::strtoul(argv[2], nullptr, 10);
    if (argc > 3) s.window = std::strtoul(argv[3], nullptr, 10);
    if (argc > 4) s.rounds = std::atoi(argv[4]);
    if (argc > 5) s.workers = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
    const std::string only = argc > 6 ? argv[6] : "";
    if (s.count == 0 || s.size == 0 || s.size > 65000 || s.window == 0 || s.rounds <= 0 || s.workers == 0) {
        std::fprintf(stderr, "usage: bench_mux [count] [size 1..65000] [window] [rounds] [workers] [plain|drained|mux]\n");
        return 2;
    }

    Runtime rt({.name = "bench", .workers = s.workers});
    double plain = 0, drained = 0, mux = 0;
    for (int round = 0; round < s.rounds; ++round) {
        if (only.empty() || only == "plain") plain = std::max(plain, run_plain(rt, s, false));
        if (only.empty() || only == "drained") drained = std::max(drained, run_plain(rt, s, true));
        if (only.empty() || only == "mux") mux = std::max(mux, run_mux(rt, s));
    }
    auto cost = [mux](double baseline) { return (baseline / mux - 1.0) * 100.0; };
    std::printf("echo of %zu datagrams of %zu bytes, %zu in flight, %u worker threads, best of %d runs\n", s.count,
                s.size, s.window, s.workers, s.rounds);
    std::printf("plain Asio UDP:           %10.0f datagrams/s   Mux cost %+6.1f %%\n", plain, cost(plain));
    std::printf("plain Asio UDP, drained:  %10.0f datagrams/s   Mux cost %+6.1f %%\n", drained, cost(drained));
    std::printf("Mux:                      %10.0f datagrams/s\n", mux);
    return 0;
}
