#pragma once

#include <expected>
#include <memory>
#include <string>

#include "corvane/base/asio.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/connect_request.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/link/secret_bytes.hpp"

// The client end of the link: from a request to a started link session with a host.
namespace corvane::link {

using ConnectResult = std::expected<std::shared_ptr<LinkSession>, ConnectError>;

// Joins the host's room (retrying up to four times when the service evicts the joiner), is
// welcomed by the host, dials it over the relay, opens the control stream, derives the path keys
// and starts the service loop, the path loop and the session on `runtime`. Every failure is one
// ConnectError, and leaves nothing of the call running; so does a call its caller abandons.
// On success the session is started; its events are the caller's to take.
asio::awaitable<ConnectResult> connect_to_host(Runtime& runtime, ConnectRequest request, ClientOptions options = {});

// Where a paired host is found, as the client's host list keeps it.
struct SavedHost {
    std::string host_id;
    std::string service_url;
};

// connect_to_host for a host that is already paired: no pairing secret, the default probe window.
asio::awaitable<ConnectResult> connect_saved_host(Runtime& runtime, SavedHost host, SecretBytes identity_secret,
                                                  std::string device_name, bool loopback, bool relay,
                                                  ClientOptions options = {});

}  // namespace corvane::link
