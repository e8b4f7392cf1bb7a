#pragma once

#include <expected>
#include <string_view>

#include <boost/url/url.hpp>

#include "corvane/link/connect_error.hpp"

// The address of the signalling service and the WebSocket URLs built from it.
namespace corvane::link {

// The one check every service URL passes before use: https with a host, or plain http only to
// this computer (127.0.0.0/8, ::1, "localhost"). White space around the text is ignored and the
// rest is read as the WHATWG URL Standard reads an absolute URL. Every failure is Invalid, with
// the text quoted as it was given.
std::expected<boost::urls::url, ConnectError> check_service_url(std::string_view text);

// The room's socket: "{path}/v1/rooms/{room}/{join|host}" on ws, or wss for an https service,
// the service path's trailing slashes removed and its query and fragment dropped. `room_id` is
// the 32 hex digits of the host's room. The service URL must have passed check_service_url.
boost::urls::url room_socket_url(const boost::urls::url& service, std::string_view room_id, bool join);

// The socket of a wake request: "{path}/v1/wake/{wake id}/ask", otherwise as room_socket_url.
boost::urls::url wake_socket_url(const boost::urls::url& service, std::string_view wake_id);

}  // namespace corvane::link
