#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "service_state.hpp"

// One accepted connection after its TLS handshake, if any: the upgrade request read, checked
// and refused or turned into a WebSocket in a room or on the wake board. Each kind of stream is
// compiled in a file of its own (connection_plain.cpp, connection_tls.cpp): Beast's WebSocket
// and HTTP code for one stream type is a heavy translation unit already.
namespace corvane::signal {

using PlainStream = boost::beast::tcp_stream;
// Asio's TLS stream rather than Beast's wrapper of it: Beast 1.81 declares the wrapper's
// WebSocket teardown twice, which clang refuses as ambiguous.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Serves the connection until its socket ends. The caller keeps `state` and `slot` alive
// until then.
boost::asio::awaitable<void> serve_connection(ServiceState& state, PlainStream stream, const ConnectionSlot& slot);
boost::asio::awaitable<void> serve_connection(ServiceState& state, TlsStream stream, const ConnectionSlot& slot);

}  // namespace corvane::signal
