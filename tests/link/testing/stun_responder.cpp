/*
 * Answers STUN Binding requests on a loopback UDP socket from one background task. The test sets
 * the mode, the reported address and the late-answer switch under a mutex; the task copies them
 * once for each request, so a change applies from the next request on. The same locked step
 * numbers the request and wakes wait_for_requests().
 */
#include "link/testing/stun_responder.hpp"

#include <utility>

namespace corvane::link::testing {

namespace ip = boost::asio::ip;

StunResponder::StunResponder(Runtime& runtime, bool ipv6)
    : socket_(runtime.executor(), ip::udp::endpoint(ipv6 ? ip::make_address("::1") : ip::make_address("127.0.0.1"), 0)) {
    // Started in the constructor's body, when all the members the task uses have been constructed.
    task_ = runtime.spawn(serve(), "stun responder");
}

StunResponder::~StunResponder() {
    task_.abort();
    // Waits for the task: it must be gone before the socket it reads.
    while (!task_.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string StunResponder::text() const { return address().to_string(); }

SocketAddress StunResponder::address() const { return SocketAddress::from_endpoint(socket_.local_endpoint()); }

void StunResponder::set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void StunResponder::report(SocketAddress mapped) {
    std::lock_guard lock(mutex_);
    reported_ = mapped;
}

void StunResponder::answer_first_at_second() {
    std::lock_guard lock(mutex_);
    first_at_second_ = true;
}

int StunResponder::wait_for_requests(int count) const {
    std::unique_lock lock(mutex_);
    // Returns at once if enough requests have already come. After 10 s without them the smaller
    // count is returned, which the test has to check.
    request_came_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_ >= count; });
    return requests_;
}

asio::awaitable<void> StunResponder::serve() {
    std::vector<std::uint8_t> buffer(2048);
    ip::udp::endpoint from;
    for (;;) {
        const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
        const auto request = std::span(buffer).first(n);
        // Takes only a bare 20-byte header of type 0x0001, a Binding request. Anything else, a
        // request with attributes included, is neither answered nor counted. The size is tested
        // first so that the indexing stays in bounds.
        if (n != 20 || request[0] != 0x00 || request[1] != 0x01) continue;
        Mode mode;
        std::optional<SocketAddress> reported;
        bool first_at_second = false;
        int index = 0;
        {
            // The settings are copied so that the lock is gone before the send suspends this
            // coroutine.
            std::lock_guard lock(mutex_);
            index = requests_++;
            request_came_.notify_all();
            mode = mode_;
            reported = reported_;
            first_at_second = first_at_second_;
        }
        // Comes after the counting, so a test can wait for requests that get no answer.
        if (mode == Mode::Silent) continue;
        const SocketAddress mapped = reported.value_or(SocketAddress::from_endpoint(from));
        std::vector<std::uint8_t> answer = response(request, mapped);
        if (mode == Mode::NoAddress) answer.resize(20);
        // Request 0 stores its answer and sends nothing. Request 1 discards its own and sends the
        // stored one, which carries the transaction id of request 0. Requests from 2 on get
        // nothing, and neither does request 1 if no answer was stored.
        if (first_at_second) {
            if (index == 0) held_answer_ = std::move(answer);
            if (index != 1 || held_answer_.empty()) continue;
            answer = std::exchange(held_answer_, {});
        }
        co_await socket_.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    }
}

std::vector<std::uint8_t> StunResponder::response(std::span<const std::uint8_t> request, const SocketAddress& mapped) const {
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    const auto ip = mapped.ip_bytes();
    // Four bytes hold a reserved byte, the family and the port. IPv4 gives a value of 8 bytes and
    // a message of 32, IPv6 gives 20 and 44.
    const std::size_t value_length = 4 + ip.size();
    std::vector<std::uint8_t> out(20 + 4 + value_length);
    out[0] = 0x01;
    out[1] = 0x01;
    // The length leaves out the 20-byte header: 12 for IPv4 and 24 for IPv6. Both fit in the low
    // byte, so out[2] stays zero.
    out[3] = static_cast<std::uint8_t>(4 + value_length);
    std::copy(request.begin() + 4, request.begin() + 20, out.begin() + 4);  // cookie and transaction id
    out[21] = 0x20;  // XOR-MAPPED-ADDRESS
    out[23] = static_cast<std::uint8_t>(value_length);
    out[25] = mapped.is_v6() ? 2 : 1;
    const std::uint16_t port = mapped.port() ^ 0x2112;
    out[26] = static_cast<std::uint8_t>(port >> 8);
    out[27] = static_cast<std::uint8_t>(port);
    // The address is XORed with the cookie and, for IPv6, the transaction id behind it.
    for (std::size_t i = 0; i < ip.size(); ++i) out[28 + i] = ip[i] ^ (i < 4 ? cookie[i] : request[8 + i - 4]);
    return out;
}

}  // namespace corvane::link::testing
