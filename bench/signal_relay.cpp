// Relayed batches through a real corvane-signal on loopback, between one host and one joiner,
// beside the same traffic on a direct WebSocket (one hop, no service) in the same run.
//
// Each end runs on a runtime with one worker thread; the service is its own process on one
// thread. The sender keeps a window of batches in flight, kept under the service's relay queue
// limit (256 KiB) so that nothing is dropped, and the receiver hands back one credit per batch.
// Measured for three batch sizes, in both directions: batches per second and payload bytes per
// second from the first send to the last receipt. The direct figures show what the WebSocket
// layer itself costs; the relay's extra cost is the service's hop.
//
// Usage: bench_signal_relay [seconds per case]

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/service_url.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/host_authorization.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/service_frame.hpp"
#include "signalling/service_socket.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr std::size_t kWindowBytes = 192 * 1024;

// corvane-signal as a child process that ends with this one.
class Service {
public:
    Service() {
        const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "corvane-signal";
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--log", "warn", nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        if (line.rfind(':') == std::string::npos) throw std::runtime_error("could not start " + program.string());
        port_ = line.substr(line.rfind(':') + 1);
    }
    ~Service() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

// One way of carrying batches: a socket to send on and a socket to read from, and what the
// receiver must strip (the host's peer prefix) or what the sender must add.
struct Path {
    link::ServiceSocket* sender;
    link::ServiceSocket* receiver;
    std::string prefix;  // put before every batch by the sender (host to joiner)
};

struct Figure {
    double batches_per_second = 0;
    double megabytes_per_second = 0;
    std::size_t lost = 0;
};

asio::awaitable<std::size_t> receive(link::ServiceSocket& socket, std::size_t count, Sender<int> credits) {
    std::size_t received = 0;
    while (received < count) {
        auto message = co_await socket.read();
        if (message.kind == link::ServiceMessage::Kind::Closed) break;
        if (message.kind != link::ServiceMessage::Kind::Binary) continue;
        ++received;
        credits.try_send(1);
    }
    co_return received;
}

asio::awaitable<void> send(link::ServiceSocket& socket, std::size_t count, std::size_t window, std::string batch,
                           Receiver<int> credits) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size());
    for (std::size_t sent = 0; sent < count; ++sent) {
        if (sent >= window) co_await credits.recv();
        if (!co_await socket.send_binary(bytes)) throw std::runtime_error("send failed");
    }
}

// Sends `count` batches of `size` bytes on the path and waits until they are all read.
Figure measure(Runtime& sending, Runtime& receiving, const Path& path, std::size_t size, std::size_t count) {
    const std::size_t window = std::max<std::size_t>(1, kWindowBytes / size);
    auto [credits_tx, credits_rx] = channel<int>(count + 1);
    std::string batch = path.prefix + std::string(size, '\x5a');
    auto start = Clock::now();
    auto received = std::async(std::launch::async, [&] {
        return receiving.block_on(receive(*path.receiver, count, std::move(credits_tx)));
    });
    sending.block_on(send(*path.sender, count, window, std::move(batch), std::move(credits_rx)));
    const std::size_t got = received.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(got) / seconds, static_cast<double>(got * size) / seconds / 1e6, count - got};
}

// A host and an admitted joiner in a room of the service.
struct Room {
    link::Identity identity = link::generate_identity();
    std::optional<link::ServiceSocket> host;
    std::optional<link::ServiceSocket> joiner;
    std::string peer;  // the joiner's 4 id bytes
};

asio::awaitable<std::optional<link::ServiceSocket>> open(boost::urls::url url, std::optional<std::string> authorization) {
    auto socket = co_await link::connect_service_with_timeout(std::move(url), std::move(authorization));
    if (!socket) throw std::runtime_error(link::fmt_service_connect_error(socket.error()));
    co_return std::move(*socket);
}

asio::awaitable<std::string> next_text(link::ServiceSocket& socket) {
    for (;;) {
        auto message = co_await socket.read();
        if (message.kind == link::ServiceMessage::Kind::Closed) throw std::runtime_error("the service closed");
        if (message.kind == link::ServiceMessage::Kind::Text) co_return message.data;
    }
}

void open_room(Runtime& host_side, Runtime& joiner_side, const Service& service, Room& room) {
    const auto base = *link::check_service_url(service.url());
    const auto room_id = link::room_id(room.identity.device_id());
    const auto authorization = link::host_authorization(room.identity, static_cast<std::uint64_t>(std::time(nullptr)));
    room.host = host_side.block_on(open(link::room_socket_url(base, room_id, false), authorization));
    host_side.block_on(next_text(*room.host));
    room.joiner = joiner_side.block_on(open(link::room_socket_url(base, room_id, true), std::nullopt));
    joiner_side.block_on(next_text(*room.joiner));
    auto join = link::parse_service_frame(host_side.block_on(next_text(*room.host)));
    const auto peer = link::parse_peer_id(std::get<link::Join>(*join).peer);
    room.peer.assign(reinterpret_cast<const char*>(peer->data()), 4);
    host_side.block_on([&]() -> asio::awaitable<void> {
        const std::string admit = link::admit_frame(*peer);
        co_await room.host->send_text(admit);
        const nlohmann::json go{{"k", "welcome"}};
        const std::string welcome = link::host_msg_text(*peer, go);
        co_await room.host->send_text(welcome);
    }());
    joiner_side.block_on(next_text(*room.joiner));
}

// The baseline: a WebSocket server in this process that only reads, and the link's client.
class DirectSink {
public:
    explicit DirectSink(Runtime& runtime) : acceptor_(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    asio::awaitable<void> accept() {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        ws_.emplace(std::move(socket));
        ws_->read_message_max(1 << 20);
        co_await ws_->async_accept(asio::use_awaitable);
    }

    asio::awaitable<std::size_t> receive(std::size_t count, Sender<int> credits) {
        beast::flat_buffer buffer;
        std::size_t received = 0;
        while (received < count) {
            co_await ws_->async_read(buffer, asio::use_awaitable);
            buffer.clear();
            ++received;
            credits.try_send(1);
        }
        co_return received;
    }

private:
    tcp::acceptor acceptor_;
    std::optional<websocket::stream<tcp::socket>> ws_;
};

Figure measure_direct(Runtime& sending, Runtime& receiving, DirectSink& sink, link::ServiceSocket& client,
                      std::size_t size, std::size_t count) {
    const std::size_t window = std::max<std::size_t>(1, kWindowBytes / size);
    auto [credits_tx, credits_rx] = channel<int>(count + 1);
    auto start = Clock::now();
    auto received = std::async(std::launch::async, [&] { return receiving.block_on(sink.receive(count, std::move(credits_tx))); });
    sending.block_on(send(client, count, window, std::string(size, '\x5a'), std::move(credits_rx)));
    const std::size_t got = received.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(got) / seconds, static_cast<double>(got * size) / seconds / 1e6, count - got};
}

void print(const char* what, std::size_t size, const Figure& figure, const Figure& direct) {
    std::printf("%-18s %7zu B  %10.0f batches/s  %9.1f MB/s  lost %zu   (direct: %10.0f batches/s  %9.1f MB/s, relay/direct %.2f)\n",
                what, size, figure.batches_per_second, figure.megabytes_per_second, figure.lost,
                direct.batches_per_second, direct.megabytes_per_second,
                figure.batches_per_second / direct.batches_per_second);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    Service service;
    Runtime host_side({.name = "bench-host", .workers = 1});
    Runtime joiner_side({.name = "bench-joiner", .workers = 1});
    Room room;
    open_room(host_side, joiner_side, service, room);

    DirectSink sink(host_side);
    auto accepted = std::async(std::launch::async, [&] { host_side.block_on(sink.accept()); });
    auto direct_client = joiner_side.block_on(
        open(boost::urls::url("ws://127.0.0.1:" + std::to_string(sink.port()) + "/"), std::nullopt));
    accepted.get();

    std::printf("relay through corvane-signal on loopback, %.1f s per case\n", seconds);
    for (std::size_t size : {std::size_t{1202}, std::size_t{16 * 1024}, std::size_t{65536}}) {
        // A short first pass tells how many batches fill the asked time.
        const auto probe = measure(joiner_side, host_side, {&*room.joiner, &*room.host, ""}, size, 2000);
        const auto count = static_cast<std::size_t>(std::max(2000.0, probe.batches_per_second * seconds));
        const auto direct = measure_direct(joiner_side, host_side, sink, *direct_client, size, count);
        print("joiner -> host", size, measure(joiner_side, host_side, {&*room.joiner, &*room.host, ""}, size, count), direct);
        print("host -> joiner", size, measure(host_side, joiner_side, {&*room.host, &*room.joiner, room.peer}, size, count),
              direct);
    }
    return 0;
}
