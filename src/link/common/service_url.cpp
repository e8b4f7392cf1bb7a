/*
 * Checks the address of the signalling service and derives WebSocket URLs from it.
 * check_service_url has read_web_url parse the trimmed text, then applies the rules for scheme and
 * host. The two builders work on a copy of a checked URL and replace its scheme and path.
 */
#include "common/service_url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/web_url.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/link/default_service.hpp"

namespace corvane::link {
namespace {

// Judges the host as it is written, without looking up a name. Any 127.x.x.x address passes, while
// "localhost." with a final dot has ten characters and does not.
bool is_this_computer(const boost::urls::url& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: {
            const std::string host = url.host();
            return host.size() == 9 && std::equal(host.begin(), host.end(), "localhost", [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
        }
        default: return false;
    }
}

bool has_host(const boost::urls::url& url) {
    return url.has_authority() && !url.encoded_host().empty();
}

// Keeps the joined path free of double slashes: "/base/" becomes "/base", and a bare "/" becomes
// empty.
std::string trimmed_path(const boost::urls::url& service) {
    std::string path(service.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::expected<boost::urls::url, ConnectError> check_service_url(std::string_view text) {
    auto url = read_web_url(trim_unicode_white_space(text));
    if (!url) return std::unexpected(ConnectError::invalid(fmt::format("the service URL is not a URL: {}", text)));
    if (url->scheme() == "http") {
        if (has_host(*url) && is_this_computer(*url)) return std::move(*url);
        return std::unexpected(ConnectError::invalid(
            fmt::format("the service URL must be https:// (http:// only to this computer): {}", text)));
    }
    if (url->scheme() == "https" && has_host(*url)) return std::move(*url);
    return std::unexpected(ConnectError::invalid(fmt::format("the service URL must be https://host: {}", text)));
}

// For callers that need the verdict but not the parsed URL.
std::expected<void, ConnectError> check_service_url_text(std::string_view text) {
    auto url = check_service_url(text);
    if (!url) return std::unexpected(std::move(url.error()));
    return {};
}

boost::urls::url room_socket_url(const boost::urls::url& service, std::string_view room_id, bool join) {
    boost::urls::url url = service;
    url.set_scheme(service.scheme() == "https" ? "wss" : "ws");
    url.set_encoded_path(fmt::format("{}/v1/rooms/{}/{}", trimmed_path(service), room_id, join ? "join" : "host"));
    url.remove_query();
    url.remove_fragment();
    return url;
}

boost::urls::url wake_socket_url(const boost::urls::url& service, std::string_view wake_id) {
    // Called for the scheme and for dropping query and fragment; the room path it builds is
    // replaced on the next line.
    boost::urls::url url = room_socket_url(service, wake_id, true);
    url.set_encoded_path(fmt::format("{}/v1/wake/{}/ask", trimmed_path(service), wake_id));
    return url;
}

}  // namespace corvane::link
