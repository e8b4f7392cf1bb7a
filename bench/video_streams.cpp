// Video frames over the direct path on loopback, against the bulk figure of one stream in the
// same run.
//
// A host and a client session run over two Muxes with sockets on 127.0.0.1, each end on a
// runtime with one worker thread (one core per end), the path set to each other's loopback
// address. Measured:
// - bulk: the host writes `bulk` bytes on one unidirectional stream in 256 KiB writes, the client
//   reads them all (the QUIC link benchmark's bulk figure).
// - streamed: for 1 MB and 30 KB frames, the host offers frames as fast as its video queue takes
//   them (at most 30 frames or 4 MiB unacknowledged), each on a stream of its own; the client's
//   session user counts the Video events. Frames per second, and what the bulk rate would carry.
// - one at a time: the host offers one frame and waits until the client's user has it. The
//   added latency of a frame is its time less the time the bulk rate takes for its bytes.
//
// Usage: bench_video_streams [1 MB frames] [30 KB frames] [bulk MiB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/certificate.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/link/quic_endpoint.hpp"

namespace {

using namespace corvane;
using namespace corvane::link;
using namespace std::chrono_literals;

struct Settings {
    std::size_t large_frames = 300;
    std::size_t small_frames = 3000;
    std::size_t bulk_mib = 512;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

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
    std::optional<BidiStream> control;
    std::shared_ptr<LinkSession> session;
    std::optional<Receiver<LinkEvent>> events;
    std::optional<WatchSender<PathKind>> path_cell;
};

void start(Runtime& runtime, Opened& opened, bool is_host, std::shared_ptr<Mux> mux) {
    BidiStream control = std::move(*opened.control);
    auto [path_tx, path_rx] = watch(PathKind::Loopback);
    opened.path_cell.emplace(std::move(path_tx));
    opened.session = start_link_session(runtime.executor(), SessionSetup{
                                                                .control_recv = std::move(control.recv),
                                                                .peer_id = is_host ? "client" : "host",
                                                                .peer_name = is_host ? "client" : "host",
                                                                .control_send = std::move(control.send),
                                                                .connection = opened.connection,
                                                                .path_watch = std::move(path_rx),
                                                                .mux = std::move(mux),
                                                                .end_reason = {},
                                                                .on_end = [] {},
                                                                .is_host = is_host,
                                                            });
    opened.events = opened.session->take_event_receiver();
}

asio::awaitable<void> open_host(End& host, std::shared_ptr<const QuicConfig> config, Opened& out) {
    auto incoming = co_await host.endpoint->next_incoming();
    out.connection = (co_await incoming->accept(config)).value();
    (void)co_await out.connection->established();
    out.control = co_await out.connection->accept_bidi();
    Bytes opening(1);
    (void)co_await out.control->recv.read_exact(opening);
}

asio::awaitable<void> open_client(End& client, std::shared_ptr<const QuicConfig> config, Opened& out) {
    out.connection = (co_await client.endpoint->connect(config, placeholder_address(1), "corvane")).value();
    (void)co_await out.connection->established();
    out.control = (co_await out.connection->open_bidi()).value();
    std::vector<Bytes> opening;
    opening.push_back(Bytes{0xD1});
    (void)co_await out.control->send.write(std::move(opening));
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

// The client's session user: waits for `count` Video events of `size` bytes.
asio::awaitable<std::size_t> receive_frames(Receiver<LinkEvent>& events, std::size_t count, std::size_t size) {
    std::size_t got = 0;
    while (got < count) {
        auto event = co_await events.recv();
        if (!event) break;
        const auto* video = std::get_if<LinkEvent::Video>(&event->value);
        if (video && video->bytes.size() == size) ++got;
    }
    co_return got;
}

// Offers one keyframe once the host's video queue has room for it, as a paced encoder would.
void offer(LinkSession& session, const Bytes& frame) {
    VideoAccounting& accounting = *session.video()->accounting;
    for (;;) {
        {
            std::lock_guard lock(accounting.mutex);
            const VideoQueueState& state = accounting.state;
            if (state.frames == 0 ||
                (state.frames < kDefaultMaxVideoFrames && state.bytes + frame.size() <= kDefaultMaxVideoBytes)) {
                break;
            }
        }
        std::this_thread::yield();
    }
    if (session.send_video_frame(frame, true)) std::fprintf(stderr, "a frame was dropped\n");
}

void measure(Runtime& client_runtime, Opened& host, Opened& client, std::size_t size, std::size_t count,
             double bulk_rate) {
    const Bytes frame(size, 0x3c);

    auto receiving = client_runtime.spawn(
        [](Receiver<LinkEvent>& events, std::size_t count, std::size_t size) -> asio::awaitable<void> {
            const std::size_t got = co_await receive_frames(events, count, size);
            if (got != count) std::fprintf(stderr, "streamed: %zu of %zu frames\n", got, count);
        }(*client.events, count, size),
        "receive");
    const auto started = Clock::now();
    for (std::size_t i = 0; i < count; ++i) offer(*host.session, frame);
    client_runtime.block_on(receiving.join());
    const double seconds = seconds_since(started);
    const double rate = static_cast<double>(count) / seconds;

    std::vector<double> latencies;
    const std::size_t singles = std::max<std::size_t>(count / 3, 20);
    for (std::size_t i = 0; i < singles; ++i) {
        const auto sent = Clock::now();
        offer(*host.session, frame);
        client_runtime.block_on(receive_frames(*client.events, 1, size));
        latencies.push_back(seconds_since(sent) * 1e3);
    }
    const double bulk_ms = static_cast<double>(size) / bulk_rate * 1e3;
    const double median = percentile(latencies, 0.5);
    std::printf("%8zu-byte frames  streamed %8.1f frames/s (%7.1f Mbit/s; the bulk rate carries %8.1f frames/s)\n",
                size, rate, rate * static_cast<double>(size) * 8 / 1e6, bulk_rate / static_cast<double>(size));
    std::printf("%22s one at a time: median %7.3f ms, p99 %7.3f ms; bulk time %7.3f ms; added %7.3f ms per frame\n",
                "", median, percentile(latencies, 0.99), bulk_ms, median - bulk_ms);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (argc > 1) settings.large_frames = std::strtoul(argv[1], nullptr, 10);
    if (argc > 2) settings.small_frames = std::strtoul(argv[2], nullptr, 10);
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
    Opened host_side;
    Opened client_side;
    auto accepting = host_runtime.spawn(open_host(host, host_config, host_side), "accept");
    client_runtime.block_on(open_client(client, client_config, client_side));
    host_runtime.block_on(accepting.join());

    // The bulk stream goes before the sessions start: the client's session takes every stream
    // the host opens for a video frame.
    const std::size_t total = settings.bulk_mib * 1024 * 1024;
    host_runtime.spawn(bulk_send(host_side.connection, total), "bulk send");
    const double bulk_rate = client_runtime.block_on(bulk_receive(client_side.connection, total));
    start(host_runtime, host_side, true, host.mux);
    start(client_runtime, client_side, false, client.mux);

    std::printf("Video frames over the direct path on loopback, one worker thread per end\n");
    std::printf("%-24s %8.1f Mbit/s (%zu MiB)\n", "bulk over one stream", bulk_rate * 8 / 1e6, settings.bulk_mib);
    measure(client_runtime, host_side, client_side, 1'000'000, settings.large_frames, bulk_rate);
    measure(client_runtime, host_side, client_side, 30'000, settings.small_frames, bulk_rate);

    client.endpoint->close(0, "closed");
    host.endpoint->close(0, "closed");
    std::fflush(stdout);
    std::_Exit(0);
}
