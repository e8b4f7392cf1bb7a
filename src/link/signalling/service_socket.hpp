#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url.hpp>

#include "common/service_connect_error.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/timer.hpp"

// The WebSocket to the signalling service: the host's and the clients' room sockets and the
// socket of a wake request.
namespace corvane::link {

// One message read from the service socket. WebSocket pings and pongs are answered and skipped
// below this level; a close ends the socket.
struct ServiceMessage {
    enum class Kind : std::uint8_t { Text, Binary, Closed };
    Kind kind = Kind::Closed;
    // The payload of a text or binary message.
    std::string data;
    // Closed: the close frame's code, when the service sent a close frame with a code; none for a
    // close frame without one, the end of the stream or a read error.
    std::optional<std::uint16_t> close_code;
};

// An open WebSocket to the service, over TCP (ws) or TLS over TCP (wss); both behind this one
// type. Dropping it ends the connection. At most one read and one write (send or close) may be
// under way at a time, from coroutines of one strand.
class ServiceSocket {
public:
    struct Impl;
    explicit ServiceSocket(std::unique_ptr<Impl> impl);
    ServiceSocket(ServiceSocket&&) noexcept;
    ServiceSocket& operator=(ServiceSocket&&) noexcept;
    ~ServiceSocket();

    // The next text or binary message, or Closed once the socket has ended.
    boost::asio::awaitable<ServiceMessage> read();
    // Sends one whole message; an error means the socket is lost.
    boost::asio::awaitable<Status> send_text(std::string_view text);
    boost::asio::awaitable<Status> send_binary(std::span<const std::uint8_t> bytes);
    // Sends a close frame without a code and waits for the service's answer.
    boost::asio::awaitable<Status> close();
    // Ends the connection at once, without a close frame: a read or write under way ends with an
    // error. The way to end a read that waits: cancelling it instead can race the connection's
    // own teardown.
    void close_now();

private:
    boost::asio::awaitable<Status> write_message(bool text, boost::asio::const_buffer bytes);

    std::unique_ptr<Impl> impl_;
};

using ServiceConnectResult = std::expected<ServiceSocket, ServiceConnectError>;

// The deadline of every attempt to open a service socket.
inline constexpr Clock::duration kServiceConnectBound = std::chrono::seconds(10);

// One attempt to open a WebSocket to a ws or wss URL, with an optional Authorization header
// value: Refused for an HTTP answer other than 101, Unreachable with the failing step's text
// otherwise. No deadline of its own; a caller that stops waiting (cancellation) closes whatever
// the attempt had opened.
boost::asio::awaitable<ServiceConnectResult> connect_service_socket(boost::urls::url url,
                                                                   std::optional<std::string> authorization);

// The same attempt under a deadline counted from the call (10 s unless a test asks for less):
// TimedOut when the deadline passes first, the attempt's result otherwise.
boost::asio::awaitable<ServiceConnectResult> connect_service_with_timeout(
    boost::urls::url url, std::optional<std::string> authorization,
    Clock::duration bound = kServiceConnectBound);

// The TLS client configuration of a wss attempt, made anew on every call: TLS 1.3 only, the
// suites TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256, the
// groups X25519, P-256, P-384, the public web roots of the system's store as trust anchors, no
// client certificate, ALPN "http/1.1".
std::shared_ptr<boost::asio::ssl::context> service_tls_config();

// For tests: every later service_tls_config also trusts this PEM certificate (a test service's
// self-signed one). Gives false when the text holds no certificate.
bool trust_service_certificate_for_test(std::string_view pem);
// For tests: forgets the certificates added above.
void clear_trusted_service_certificates_for_test();

}  // namespace corvane::link
