/*
 * Relays connections between local clients and a service on a loopback port, and can lose
 * WebSocket messages or break its connections on demand. An accept loop starts one coroutine per
 * client, which connects to the service, forwards the HTTP upgrade heads and then copies frames in
 * both directions. A shared state object, kept alive by the coroutines that use it, holds the
 * acceptor, the loss setting, the drop count and the open sockets. The sockets run on the
 * acceptor's strand, so work from other threads is posted there.
 */
#include "service_proxy.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "corvane/base/task.hpp"

namespace corvane::test {
namespace {

using tcp = asio::ip::tcp;
// Errors come back as the first element of the result instead of being thrown, so a broken
// connection ends a loop quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct ServiceProxy::State {
    // Port 0 lets the system choose a free port, which url() reads back.
    State(asio::any_io_executor executor, std::uint16_t port, unsigned loss)
        : acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0}), service_port(port), loss_percent(loss) {}

    tcp::acceptor acceptor;
    std::uint16_t service_port;
    unsigned loss_percent;
    std::atomic<std::uint64_t> dropped{0};
    std::mutex mutex;
    // Weak, so a finished connection frees its sockets; expired entries stay until the next cut().
    std::vector<std::weak_ptr<tcp::socket>> sockets;
    std::mt19937 random{12345};

    // With a loss of 5, remainders 0 to 4 of 100 mean a drop; with 0 nothing is drawn.
    bool drop_next() {
        std::lock_guard lock(mutex);
        return loss_percent > 0 && random() % 100 < loss_percent;
    }
};

namespace {

void close_both(tcp::socket& a, tcp::socket& b) {
    error_code ignored;
    a.close(ignored);
    b.close(ignored);
}

// The HTTP head of the upgrade, passed on as it is.
asio::awaitable<bool> pass_head(tcp::socket& from, tcp::socket& to, asio::streambuf& buffer) {
    // The read may take in bytes past the blank line. They stay in the buffer, which pass_frames
    // must therefore be given next.
    auto [ec, size] = co_await asio::async_read_until(from, buffer, "\r\n\r\n", use_tuple);
    if (ec) co_return false;
    auto [written, count] = co_await asio::async_write(to, buffer.data(), asio::transfer_exactly(size), use_tuple);
    buffer.consume(size);
    co_return !written;
}

// Whole frames from `from` to `to`; a binary message (with its continuation frames) is dropped
// when the draw says so. Control frames always pass.
asio::awaitable<void> pass_frames(std::shared_ptr<ServiceProxy::State> state, std::shared_ptr<tcp::socket> from,
                                  std::shared_ptr<tcp::socket> to, std::shared_ptr<asio::streambuf> pending) {
    auto& buffer = *pending;
    bool dropping = false;
    for (;;) {
        // Reads only what is still missing, though more may arrive and is kept for the next frame.
        auto need = [&](std::size_t count) -> asio::awaitable<bool> {
            if (buffer.size() >= count) co_return true;
            auto [ec, n] = co_await asio::async_read(*from, buffer, asio::transfer_at_least(count - buffer.size()), use_tuple);
            co_return !ec;
        };
        if (!co_await need(2)) break;
        const auto* head = static_cast<const std::uint8_t*>(buffer.data().data());
        const std::uint8_t opcode = head[0] & 0x0f;
        const bool masked = head[1] & 0x80;
        std::uint64_t length = head[1] & 0x7f;
        // A masked frame with length code 126 has a header of 2 + 2 + 4 = 8 bytes.
        std::size_t header = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
        if (!co_await need(header)) break;
        // Reading more can move the buffer's storage, so the pointer is taken again.
        head = static_cast<const std::uint8_t*>(buffer.data().data());
        // Extended lengths are big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300.
        if (length == 126) length = std::uint64_t{head[2]} << 8 | head[3];
        if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = length << 8 | head[2 + i];
        }
        const std::size_t total = header + length;
        if (!co_await need(total)) break;
        // One draw per binary message; continuation frames have opcode 0 and keep its result.
        if (opcode == 2) dropping = state->drop_next();
        const bool data_frame = opcode < 8;
        if (data_frame && dropping) {
            // Counts frames, so a lost message split in three adds three.
            state->dropped++;
            buffer.consume(total);
            continue;
        }
        auto [ec, n] = co_await asio::async_write(*to, buffer.data(), asio::transfer_exactly(total), use_tuple);
        if (ec) break;
        buffer.consume(total);
    }
    // Closing both sockets also fails the opposite direction's pending read, which ends that loop
    // too.
    close_both(*from, *to);
}

asio::awaitable<void> carry(std::shared_ptr<ServiceProxy::State> state, std::shared_ptr<tcp::socket> client) {
    auto service = std::make_shared<tcp::socket>(client->get_executor());
    auto [ec] = co_await service->async_connect({asio::ip::make_address("127.0.0.1"), state->service_port}, use_tuple);
    if (ec) co_return;
    {
        std::lock_guard lock(state->mutex);
        state->sockets.push_back(client);
        state->sockets.push_back(service);
    }
    auto up = std::make_shared<asio::streambuf>();
    auto down = std::make_shared<asio::streambuf>();
    const bool upgraded = co_await pass_head(*client, *service, *up) && co_await pass_head(*service, *client, *down);
    if (!upgraded) {
        close_both(*client, *service);
        co_return;
    }
    const auto executor = client->get_executor();
    // The client's frames travel in a coroutine of their own while this one carries the service's.
    spawn(executor, pass_frames(state, client, service, up), "proxy up");
    co_await pass_frames(state, service, client, down);
}

asio::awaitable<void> accept_all(std::shared_ptr<ServiceProxy::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (ec) co_return;
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        spawn(state->acceptor.get_executor(), carry(state, client), "proxy connection");
    }
}

}  // namespace

ServiceProxy::ServiceProxy(std::uint16_t service_port, unsigned loss_percent)
    : state_(std::make_shared<State>(asio::make_strand(runtime_.executor()), service_port, loss_percent)) {
    spawn(runtime_.executor(), accept_all(state_), "proxy");
}

ServiceProxy::~ServiceProxy() {
    asio::post(state_->acceptor.get_executor(), [state = state_] {
        error_code ignored;
        state->acceptor.close(ignored);
    });
    cut();
    runtime_.shutdown();
}

std::string ServiceProxy::url() const { return fmt::format("http://127.0.0.1:{}", state_->acceptor.local_endpoint().port()); }

// Breaks the registered connections but leaves the acceptor open, so a client can connect again.
// The closing is posted, so it may happen after this returns.
void ServiceProxy::cut() {
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& weak : state_->sockets) {
            if (auto socket = weak.lock()) sockets.push_back(socket);
        }
        state_->sockets.clear();
    }
    for (auto& socket : sockets) {
        asio::post(socket->get_executor(), [socket] {
            error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        });
    }
}

std::uint64_t ServiceProxy::dropped() const { return state_->dropped; }

}  // namespace corvane::test
