/*
 * Asks a STUN server for the mux's public address and turns a server's text into an address to
 * ask. stun_query registers a oneshot sender with the mux under a fresh transaction id, sends the
 * request, and waits on the receiving end for the mux to deliver the address. resolve_stun_server
 * tries the text as a literal first and looks it up only when that fails.
 */
#include "paths/stun_query.hpp"

#include <boost/asio/ip/udp.hpp>

#include "common/random.hpp"
#include "corvane/base/oneshot.hpp"
#include "corvane/link/identity.hpp"
#include "paths/candidate_address.hpp"
#include "paths/stun_message.hpp"

namespace corvane::link {
namespace {

namespace ip = boost::asio::ip;

constexpr int kAttempts = 2;

StunTransactionId new_transaction_id() {
    StunTransactionId id;
    fill_random(id);
    return id;
}

// Sends the request, waiting while the socket would block; other errors count as sent, and the
// attempt then waits for its answer all the same.
asio::awaitable<void> send_request(Mux& mux, const SocketAddress& server, std::span<const std::uint8_t> request) {
    for (;;) {
        const error_code ec = mux.send_direct(server, request);
        // Only a full socket leads to another round; success and other errors both leave the loop
        // here.
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
        co_await mux.wait_writable();
    }
}

bool of_family(const ip::address& address, IpFamily family) {
    return family == IpFamily::V4 ? address.is_v4() : address.is_v6();
}

}  // namespace

asio::awaitable<std::optional<SocketAddress>> stun_query(std::shared_ptr<Mux> mux, SocketAddress server,
                                                         StunTimes times) {
    if (!mux->socket()) co_return std::nullopt;

    const StunTransactionId id = new_transaction_id();
    auto [reply_tx, reply_rx] = oneshot<SocketAddress>();
    // Registered before the first send, so that an answer cannot arrive while its id is still
    // unknown to the mux.
    mux->add_pending_stun(id, PendingStun{canonical_address(server), std::move(reply_tx)});
    const auto request = stun_binding_request(id);

    std::optional<SocketAddress> mapped;
    // Both requests carry the same id, so a late answer to the first still completes the query.
    for (int attempt = 0; attempt < kAttempts && !mapped; ++attempt) {
        co_await send_request(*mux, server, request);
        // With the default times an unanswered query spends 2 x 1200 ms waiting here, plus the
        // time the socket was not writable.
        if (auto outcome = co_await reply_rx.recv_for(times.answer_wait)) mapped = *outcome;
    }
    // Reached with or without an answer, so an id that timed out does not stay registered.
    mux->remove_pending_stun(id);
    co_return mapped;
}

asio::awaitable<std::optional<SocketAddress>> resolve_stun_server(std::string text, IpFamily family,
                                                                  StunTimes times) {
    if (const auto literal = parse_candidate_text(text)) {
        // A literal of the other family ends the search; it is not handed to the resolver.
        if (literal->is_v4() != (family == IpFamily::V4)) co_return std::nullopt;
        co_return literal;
    }
    // Splits at the last colon: "stun.example.org:3478" gives the host and "3478".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) co_return std::nullopt;

    ip::udp::resolver resolver(co_await asio::this_coro::executor);
    // The closure borrows resolver and text from this frame and must itself outlive the lookup,
    // hence the named variable.
    auto lookup = [&]() -> asio::awaitable<ip::udp::resolver::results_type> {
        error_code ec;
        auto results = co_await resolver.async_resolve(text.substr(0, colon), text.substr(colon + 1),
                                                       ip::udp::resolver::numeric_service,
                                                       asio::redirect_error(asio::use_awaitable, ec));
        // A failed lookup becomes an empty list, so the loop below finds no entry and the result
        // is none.
        co_return ec ? ip::udp::resolver::results_type{} : results;
    };
    const auto results = co_await with_timeout(times.lookup_limit, lookup());
    if (!results) co_return std::nullopt;
    for (const auto& entry : *results) {
        if (of_family(entry.endpoint().address(), family)) co_return SocketAddress::from_endpoint(entry.endpoint());
    }
    co_return std::nullopt;
}

}  // namespace corvane::link
