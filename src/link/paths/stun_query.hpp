#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/asio.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/stun_servers.hpp"
#include "paths/mux.hpp"
#include "paths/socket_address.hpp"

// Asking a public STUN server under which address the internet sees the mux's socket. The
// query sends through the mux's socket and the mux's receive task hands it the answer.
namespace corvane::link {

struct StunTimes {
    // How long one request is given to be answered; a query makes two.
    Clock::duration answer_wait = std::chrono::milliseconds(1200);
    // A host name that has not resolved by then counts as not resolving.
    Clock::duration lookup_limit = std::chrono::seconds(5);
};

enum class IpFamily : std::uint8_t { V4, V6 };

// The server-reflexive address of the mux's socket as `server` saw it (plain IPv4 for IPv4);
// none without a socket, without an answer to either of two requests, or with an answer that
// does not read. Nothing is reported or logged.
asio::awaitable<std::optional<SocketAddress>> stun_query(std::shared_ptr<Mux> mux, SocketAddress server,
                                                         StunTimes times = {});

// The first address of the wanted family that "host:port" resolves to, in the resolver's order.
// A literal address ("a.b.c.d:port", "[IPv6]:port") is taken as it is, without a lookup. None when
// nothing of that family comes, or the lookup fails.
asio::awaitable<std::optional<SocketAddress>> resolve_stun_server(std::string text, IpFamily family,
                                                                  StunTimes times = {});

}  // namespace corvane::link
