/*
 * Makes a wake request by opening a WebSocket and reading the answer from how the opening went.
 * The URL and token are checked first, so a bad one fails without a connection attempt. The id
 * derived from the token goes into the URL, while the token itself travels in the Authorization
 * header.
 */
#include "corvane/link/wake_request.hpp"

#include <fmt/format.h>

#include "common/service_url.hpp"
#include "corvane/link/derived.hpp"
#include "signalling/service_socket.hpp"

namespace corvane::link {

boost::asio::awaitable<std::expected<bool, ConnectError>> wake_request(std::string service_url, std::string wake_token) {
    co_return co_await wake_request(std::move(service_url), std::move(wake_token), kServiceConnectBound);
}

boost::asio::awaitable<std::expected<bool, ConnectError>> wake_request(std::string service_url, std::string wake_token,
                                                                       Clock::duration bound) {
    auto service = check_service_url(service_url);
    if (!service) co_return std::unexpected(std::move(service.error()));
    auto id = wake_id(wake_token);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto opened = co_await connect_service_with_timeout(wake_socket_url(*service, *id),
                                                        fmt::format("JexWake {}", wake_token), bound);
    // An open socket is the whole answer: it is dropped here without a message.
    if (opened) co_return true;
    // The kind is tested before the status: a refusal with 404 gives false, while a refusal with
    // 503, a timeout or an unreachable service becomes an error.
    if (opened.error().kind == ServiceConnectError::Kind::Refused && opened.error().status == 404) co_return false;
    co_return std::unexpected(service_refusal_error(std::move(opened.error())));
}

}  // namespace corvane::link
