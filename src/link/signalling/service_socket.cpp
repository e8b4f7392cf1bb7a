/*
 * Opens the WebSocket to the service, over TLS for wss, and moves whole messages over it.
 * connect_service_socket starts run_attempt on a strand of its own; that resolves the host and
 * hands a new stream to open_stream for the connect, the TLS handshake and the upgrade. The
 * outcome is stored in the shared Attempt, and the completion handler passes it on to the caller's
 * executor. Cancelling posts an abort to the same strand, where it makes the pending step fail. On
 * success the ServiceSocket takes over the stream and its read buffer.
 */
#include "signalling/service_socket.hpp"

#include <mutex>
#include <variant>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "corvane/base/timer.hpp"
#include "corvane/link/tcp_or_tls_stream.hpp"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Completions return their error code as a value in a tuple instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Plain or TLS, the WebSocket's code is compiled once, over the one stream type.
using Ws = websocket::stream<TcpOrTlsStream>;

}  // namespace

struct ServiceSocket::Impl {
    // Declared first so that it outlives the TLS stream that uses it.
    std::shared_ptr<ssl::context> tls;
    Ws ws;
    beast::flat_buffer buffer;

    explicit Impl(const asio::any_io_executor& executor) : ws(TcpOrTlsStream(beast::tcp_stream(executor))) {}
    // Members are initialised in declaration order, so tls already holds the context when the
    // stream is built from *tls; moving tls below ws would dereference an empty pointer.
    Impl(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> config)
        : tls(std::move(config)), ws(TcpOrTlsStream(TcpOrTlsStream::TlsStream(beast::tcp_stream(executor), *tls))) {}

    // Acts on the layer under the WebSocket, so no close frame is sent first.
    void close_now() { ws.next_layer().close(); }
};

ServiceSocket::ServiceSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because the unique_ptr needs the complete Impl to delete it. A moved-from socket
// has no Impl and must not be used for reading, sending or closing.
ServiceSocket::ServiceSocket(ServiceSocket&&) noexcept = default;
ServiceSocket& ServiceSocket::operator=(ServiceSocket&&) noexcept = default;
ServiceSocket::~ServiceSocket() = default;

// A failed read is not reported as an error: the message comes back with its default kind and no
// data, plus the peer's close code if a close frame was received.
asio::awaitable<ServiceMessage> ServiceSocket::read() {
    auto& ws = impl_->ws;
    auto& buffer = impl_->buffer;
    // async_read appends to the buffer, so the previous message has to be dropped first.
    buffer.clear();
    ServiceMessage message;
    auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
    if (ec) {
        // The peer's close frame counts however the read then ended: a write that failed while
        // the close was answered can end it with the socket's error instead of `closed`.
        if (ws.reason().code != websocket::close_code::none) message.close_code = ws.reason().code;
        co_return message;
    }
    message.kind = ws.got_text() ? ServiceMessage::Kind::Text : ServiceMessage::Kind::Binary;
    // Copied out, so the message stays valid when the next read clears the buffer.
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
}

asio::awaitable<Status> ServiceSocket::send_text(std::string_view text) {
    co_return co_await write_message(true, asio::const_buffer(text.data(), text.size()));
}

asio::awaitable<Status> ServiceSocket::send_binary(std::span<const std::uint8_t> data) {
    co_return co_await write_message(false, asio::const_buffer(data.data(), data.size()));
}

// The text flag is a setting of the stream, not of one write, and is therefore set each time.
// Beast allows one write at a time, so a caller must await one send before starting the next, and
// keep the bytes alive until it completes.
asio::awaitable<Status> ServiceSocket::write_message(bool text, asio::const_buffer bytes) {
    impl_->ws.text(text);
    auto [ec, size] = co_await impl_->ws.async_write(bytes, use_tuple);
    if (ec) co_return fail("{}", ec.message());
    co_return Status{};
}

// Runs the WebSocket closing handshake with an empty reason, which involves the peer; close_now()
// does not wait for it.
asio::awaitable<Status> ServiceSocket::close() {
    auto [ec] = co_await impl_->ws.async_close(websocket::close_reason{}, use_tuple);
    if (ec) co_return fail("{}", ec.message());
    co_return Status{};
}

void ServiceSocket::close_now() { impl_->close_now(); }

namespace {

// Certificates that tests ask every later configuration to trust.
struct TestTrust {
    // Held wherever pems is read, extended or cleared.
    std::mutex mutex;
    std::vector<std::string> pems;
};

TestTrust& test_trust() {
    static TestTrust trust;
    return trust;
}

// The caller owns the returned certificates and must X509_free each one. Reading stops at the
// first block that does not parse, keeping those before it; text without a certificate gives an
// empty list.
std::vector<X509*> read_certificates(std::string_view pem) {
    std::vector<X509*> certificates;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return certificates;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certificates.push_back(certificate);
    // The read that ends the loop leaves an entry in OpenSSL's error queue for this thread, where
    // a later TLS call could take it for its own failure.
    ERR_clear_error();
    BIO_free(bio);
    return certificates;
}

// A name that may stand in a certificate and in the server name indication: dot-separated labels
// of letters, digits, hyphens and underscores, 1 to 63 bytes each, 253 in all.
bool is_dns_name(std::string_view name) {
    // One trailing dot, as in "example.org.", is allowed and not counted.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the last character so that the final label gets the same check as those
    // ended by a dot.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            // label counts the characters since the last dot. For "a-.b" the dot is at i = 2 with
            // label 2, and name[1] is a hyphen, so the name is refused. Testing label == 0 first
            // keeps i - 1 from going below zero.
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
            label = 0;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
        ++label;
    }
    return true;
}

// A value may go into a header when every byte is a tab or visible; bytes from 0x80 up pass.
bool is_header_value(std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test against
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        // Carriage return and line feed are below 0x20, so an accepted value cannot end its header
        // line.
        if (byte != '\t' && (byte < 0x20 || byte == 0x7F)) return false;
    }
    return true;
}

std::string resolve_reason(const boost::system::error_code& ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "could not resolve to any address";
    return ec.message();
}

std::optional<std::uint16_t> web_socket_default_port(std::string_view scheme) {
    if (scheme == "ws") return 80;
    if (scheme == "wss") return 443;
    return std::nullopt;
}

// One attempt, with what it has opened so far, so that a deadline or the caller can end it.
struct Attempt {
    explicit Attempt(asio::any_io_executor strand_executor)
        : strand(std::move(strand_executor)), resolver(strand) {}

    // Declared before the resolver, which is constructed from it.
    asio::any_io_executor strand;
    tcp::resolver resolver;
    // Empty until the host has resolved, and empty again once the attempt has failed or its socket
    // was handed over.
    std::unique_ptr<ServiceSocket::Impl> socket;
    std::optional<ServiceConnectResult> result;
    bool aborted = false;

    // Must run on the strand, since it touches what run_attempt works with. Before the socket
    // exists the resolver is cancelled, afterwards the socket is closed too. The flag covers the
    // moment when the lookup has finished but its coroutine has not resumed, where cancelling has
    // no effect.
    void abort() {
        aborted = true;
        resolver.cancel();
        if (socket) socket->close_now();
    }
};

ServiceConnectError unreachable(std::string text) { return ServiceConnectError::unreachable(std::move(text)); }

// Steps 4 to 8: TCP, TLS for wss, the upgrade request and the opening handshake. Gives none on
// success.
asio::awaitable<std::optional<ServiceConnectError>> open_stream(Attempt& attempt, Ws& ws, const boost::urls::url& url,
                                                                const std::string& host, std::uint16_t port,
                                                                const tcp::resolver::results_type& addresses,
                                                                const std::optional<std::string>& authorization) {
    auto& lowest = ws.next_layer().tcp();
    // Tries the resolved addresses in turn until one accepts the connection.
    auto [connect_error, endpoint] = co_await lowest.async_connect(addresses, use_tuple);
    if (connect_error) co_return unreachable(fmt::format("{}:{}: {}", host, port, connect_error.message()));
    boost::system::error_code ignored;
    // Turns off the delay that gathers small writes; the connection also works without the option,
    // so a failure is ignored.
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    if (auto* tls = ws.next_layer().tls()) {
        SSL* native = tls->native_handle();
        boost::system::error_code not_ip;
        // Used only as a test: not_ip is set when the host is a name and not an address literal.
        asio::ip::make_address(host, not_ip);
        if (!not_ip) {
            // A literal address is matched against the certificate's IP entries and gets no server
            // name indication, which carries only DNS names.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
        } else if (is_dns_name(host)) {
            // This tells the server which certificate to present, while SSL_set1_host makes
            // verification check the name in it. Both have to be set before the handshake; without
            // the second, a valid certificate for another host would pass.
            SSL_set_tlsext_host_name(native, host.c_str());
            SSL_set1_host(native, host.c_str());
        } else {
            co_return unreachable(fmt::format("bad host name {}", host));
        }
        auto [tls_error] = co_await tls->async_handshake(ssl::stream_base::client, use_tuple);
        if (tls_error) co_return unreachable(fmt::format("TLS with {}: {}", host, tls_error.message()));
    }

    const std::string host_header(url.encoded_host_and_port());
    std::string target(url.encoded_target());
    if (target.empty()) target = "/";
    if (authorization && !is_header_value(*authorization)) co_return unreachable("bad authorization");

    // The client profile limits how long the opening handshake may take and sets no idle limit, so
    // a quiet connection stays open.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The stream keeps the decorator, so it captures its own copy of the authorization instead of
    // a reference to the parameter.
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
        request.erase(http::field::user_agent);
        if (authorization) request.set(http::field::authorization, *authorization);
    }));
    websocket::response_type response;
    auto [handshake_error] = co_await ws.async_handshake(response, host_header, target, use_tuple);
    if (!handshake_error) co_return std::nullopt;
    // A whole answer with another status than 101 is the service's refusal.
    if (handshake_error == websocket::error::upgrade_declined) {
        // A 403 answer, for example, becomes a refusal with status 403 and the code read from its
        // body, which keeps it apart from an unreachable service.
        co_return ServiceConnectError::refused(static_cast<std::uint16_t>(response.result_int()),
                                               refusal_code_from_body(response.body()));
    }
    // An abort closes the stream under the handshake, so the error it ends with would only
    // describe that closing.
    if (attempt.aborted) co_return unreachable("abandoned");
    co_return unreachable(handshake_error.message());
}

asio::awaitable<void> run_attempt(std::shared_ptr<Attempt> attempt, boost::urls::url url,
                                  std::optional<std::string> authorization) {
    // Stores the failure in the attempt; the coroutine itself returns nothing, and the completion
    // handler picks the result up from there.
    auto give = [&](ServiceConnectError error) { attempt->result = std::unexpected(std::move(error)); };
    if (!url.has_authority() || url.encoded_host().empty()) co_return give(unreachable("no host"));
    // An IPv6 host is written as "[::1]" in a URL, but the resolver and make_address need "::1",
    // so the brackets are stripped below.
    std::string host(url.encoded_host());
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();

    std::optional<std::uint16_t> port;
    // A URL ending in a bare colon has a port that is empty; it gets the scheme's default, 80 for
    // ws or 443 for wss, like one without a port.
    if (url.has_port() && !url.port().empty()) port = url.port_number();
    else port = web_socket_default_port(url.scheme());
    if (!port) co_return give(unreachable("no port"));

    auto [resolve_error, addresses] =
        co_await attempt->resolver.async_resolve(host, std::to_string(*port), tcp::resolver::numeric_service, use_tuple);
    if (resolve_error) co_return give(unreachable(fmt::format("{}:{}: {}", host, *port, resolve_reason(resolve_error))));
    if (addresses.empty())
        co_return give(unreachable(fmt::format("{}:{}: could not resolve to any address", host, *port)));
    // An abort that came after the lookup finished had no socket to close and left only this flag.
    // There is no suspension between this check and the creation of the socket, so a later abort
    // will find it.
    if (attempt->aborted) co_return give(unreachable("abandoned"));

    // The TLS configuration is built anew for each attempt, which is how test certificates added
    // in the meantime take effect.
    if (url.scheme() == "wss") attempt->socket = std::make_unique<ServiceSocket::Impl>(attempt->strand, service_tls_config());
    else attempt->socket = std::make_unique<ServiceSocket::Impl>(attempt->strand);
    auto failure = co_await open_stream(*attempt, attempt->socket->ws, url, host, *port, addresses, authorization);
    if (failure) {
        // Drops the failed stream before the error is reported, so the caller does not wait on a
        // connection still held by the attempt.
        attempt->socket.reset();
        co_return give(std::move(*failure));
    }
    // Moving the Impl out leaves attempt->socket empty, so an abort that runs late cannot close
    // the socket now owned by the caller.
    attempt->result = ServiceSocket(std::move(attempt->socket));
}

// Turns an exception that escaped run_attempt into the text of an unreachable error, so the caller
// receives it as a result.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The attempt runs on a strand of its own, so that a caller that stops waiting (a deadline, a
// stop flag) can end it from outside without racing its steps: the cancellation closes whatever
// the attempt has opened, and the attempt then ends at once.
struct InitiateAttempt {
    template <class Handler>
    void operator()(Handler handler, boost::urls::url url, std::optional<std::string> authorization) const {
        auto caller = asio::get_associated_executor(handler);
        auto attempt = std::make_shared<Attempt>(asio::any_io_executor(asio::make_strand(caller)));
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([attempt](asio::cancellation_type) {
                // The cancellation can be raised outside the strand, so the abort is posted
                // instead of run in place. The captured pointer keeps the attempt alive until
                // then.
                asio::post(attempt->strand, [attempt] { attempt->abort(); });
            });
        }
        asio::co_spawn(attempt->strand, run_attempt(attempt, std::move(url), std::move(authorization)),
                       [attempt, handler = std::move(handler)](std::exception_ptr error) mutable {
                           auto slot = asio::get_associated_cancellation_slot(handler);
                           // Cleared before the handler runs, so a later cancellation no longer
                           // reaches this attempt and the slot gives up its reference to it.
                           if (slot.is_connected()) slot.clear();
                           // Stands only if the attempt ended with neither an exception nor a
                           // stored result.
                           ServiceConnectResult result = std::unexpected(unreachable("abandoned"));
                           if (error) result = std::unexpected(unreachable(exception_text(error)));
                           else if (attempt->result) result = std::move(*attempt->result);
                           auto executor = asio::get_associated_executor(handler, attempt->strand);
                           // Leaves the attempt's strand: the handler continues on its own
                           // executor, or on the strand if it names none.
                           asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
                       });
    }
};

}  // namespace

asio::awaitable<ServiceConnectResult> connect_service_socket(boost::urls::url url, std::optional<std::string> authorization) {
    // The completion signature carries just the result, with no leading error code or exception,
    // so co_await yields failures as values.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ServiceConnectResult)>(
        InitiateAttempt{}, asio::use_awaitable, std::move(url), std::move(authorization));
}

asio::awaitable<ServiceConnectResult> connect_service_with_timeout(boost::urls::url url,
                                                                   std::optional<std::string> authorization,
                                                                   Clock::duration bound) {
    auto result = co_await with_timeout(bound, connect_service_socket(std::move(url), std::move(authorization)));
    // The outer layer belongs to with_timeout and is empty when the bound ran out; the inner one
    // is the attempt's own success or failure and is passed on unchanged.
    if (!result) co_return std::unexpected(ServiceConnectError::timed_out());
    co_return std::move(*result);
}

std::shared_ptr<ssl::context> service_tls_config() {
    auto config = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = config->native_handle();
    // Minimum and maximum together pin the connection to TLS 1.3; a server that offers only older
    // versions fails the handshake.
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // Listed in order of preference, as are the key exchange groups below.
    SSL_CTX_set_ciphersuites(native, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384");
    SSL_CTX_set_default_verify_paths(native);
    {
        auto& trust = test_trust();
        std::lock_guard lock(trust.mutex);
        for (const auto& pem : trust.pems) {
            for (X509* certificate : read_certificates(pem)) {
                // The store takes its own reference, so the one from read_certificates still has
                // to be freed here.
                X509_STORE_add_cert(SSL_CTX_get_cert_store(native), certificate);
                X509_free(certificate);
            }
        }
    }
    // Makes the client's handshake fail when the server's chain does not verify. The host to match
    // is set for each connection in open_stream.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // The list is length-prefixed: 8 is the length of "http/1.1". Offering only that keeps the
    // server from choosing HTTP/2, which the upgrade request is not written for.
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn);
    return config;
}

bool trust_service_certificate_for_test(std::string_view pem) {
    // Parsed only to see whether the text holds a certificate; the text itself is stored and
    // parsed again for each configuration.
    const auto certificates = read_certificates(pem);
    for (X509* certificate : certificates) X509_free(certificate);
    if (certificates.empty()) return false;
    auto& trust = test_trust();
    std::lock_guard lock(trust.mutex);
    trust.pems.emplace_back(pem);
    return true;
}

// Affects configurations built from now on; those already built keep the certificates in their own
// store.
void clear_trusted_service_certificates_for_test() {
    auto& trust = test_trust();
    std::lock_guard lock(trust.mutex);
    trust.pems.clear();
}

}  // namespace corvane::link
