#pragma once

#include <boost/asio/awaitable.hpp>

#include "corvane/link/tcp_or_tls_stream.hpp"
#include "service_state.hpp"

// One accepted connection after its TLS handshake, if any: the upgrade request read, checked
// and refused or turned into a WebSocket in a room or on the wake board. Both kinds of stream go
// through one type, over which Beast's WebSocket and HTTP code is compiled once.
namespace corvane::signal {

// Serves the connection until its socket ends. The caller keeps `state` and `slot` alive
// until then.
boost::asio::awaitable<void> serve_connection(ServiceState& state, link::TcpOrTlsStream stream, const ConnectionSlot& slot);

}  // namespace corvane::signal
