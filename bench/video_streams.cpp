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
#include "identity/certificate.hpp"
#include "transport/session_setup.hpp"
#include "transport/quic_endpoint.hpp"

#include "loopback_link.hpp"

namespace {

using namespace corvane;
using namespace corvane::link;
using namespace corvane::bench;
using namespace std::chrono_literals;

struct Settings {
    std::size_t large_frames = 300;
    std::size_t small_frames = 3000;
    std::size_t bulk_mib = 512;
};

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
    join_directly(host, client);
    double handshake_seconds = 0;
    auto [host_dialled, client_dialled] =
        dial(host_runtime, host, client_runtime, client, host_identity, client_identity, handshake_seconds);

    // The bulk stream goes before the sessions start: the client's session takes every stream
    // the host opens for a video frame.
    const std::size_t total = settings.bulk_mib * 1024 * 1024;
    host_runtime.spawn(bulk_send(host_dialled.connection, total), "bulk send");
    const double bulk_rate = client_runtime.block_on(bulk_receive(client_dialled.connection, total));
    Opened host_side = start_session(host_runtime, std::move(host_dialled), true, host.mux);
    Opened client_side = start_session(client_runtime, std::move(client_dialled), false, client.mux);

    std::printf("Video frames over the direct path on loopback, one worker thread per end\n");
    std::printf("%-24s %8.1f Mbit/s (%zu MiB)\n", "bulk over one stream", bulk_rate * 8 / 1e6, settings.bulk_mib);
    measure(client_runtime, host_side, client_side, 1'000'000, settings.large_frames, bulk_rate);
    measure(client_runtime, host_side, client_side, 30'000, settings.small_frames, bulk_rate);

    client.endpoint->close(0, "closed");
    host.endpoint->close(0, "closed");
    std::fflush(stdout);
    std::_Exit(0);
}
