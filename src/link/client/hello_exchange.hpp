#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "corvane/link/connect_request.hpp"
#include "corvane/base/asio.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/secret.hpp"
#include "signalling/service_socket.hpp"

// The client's half of the signed handshake in the host's room, before any QUIC packet: join,
// hello, and the host's signed welcome or reject.
namespace corvane::link {

// The hello's inputs, made once per connection and kept by the service loop for its rejoins.
struct HelloContext {
    // This device's name, at most 64 bytes.
    std::string device_name;
    // The room's socket, role join.
    boost::urls::url room_url;
    std::shared_ptr<const Identity> identity;
    DeviceId host_key;
    std::optional<Secret<16>> pairing_secret;
};

using HelloResult = std::expected<std::string, ConnectError>;

// Over a freshly opened room socket: waits for the service's "joined", sends one signed hello
// (with the pairing proof when the context has a pairing secret and this is no resume) and waits
// for the host's signed answer to that very hello. Gives the host's cleaned name, Rejected with
// the host's reason word, or what a closed socket means. No deadline of its own. The socket stays
// usable after a welcome.
asio::awaitable<HelloResult> exchange_hello(ServiceSocket& socket, const HelloContext& context, bool resume,
                                            protocol::FileTimeSource wall_clock = protocol::system_file_time);

// A room socket with the host's welcome on it.
struct JoinedRoom {
    ServiceSocket socket;
    std::string host_name;
};

using JoinResult = std::expected<JoinedRoom, ConnectError>;

// One join: the room socket within times.service_connect, then the hello exchange within
// times.hello (times.pairing_hello when pairing and not resuming) from the moment the socket is
// open; TimedOut when that passes.
asio::awaitable<JoinResult> join_room(const HelloContext& context, bool resume, const ClientTimes& times,
                                      protocol::FileTimeSource wall_clock);

}  // namespace corvane::link
