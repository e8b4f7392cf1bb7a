#include "common/service_url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/web_url.hpp"

namespace corvane::link {
namespace {

// The code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; bytes that are no UTF-8 read as
// one byte that is no white space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        c = c << 6 | (next & 0x3F);
    }
    return {c, length};
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, length] = code_point_at(text, start);
        if (!is_white_space(c)) break;
        start += length;
    }
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        auto [c, length] = code_point_at(text, at);
        at += length;
        if (!is_white_space(c)) end = at;
    }
    return text.substr(start, end - start);
}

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

std::string trimmed_path(const boost::urls::url& service) {
    std::string path(service.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::expected<boost::urls::url, ConnectError> check_service_url(std::string_view text) {
    auto url = read_web_url(trim_white_space(text));
    if (!url) return std::unexpected(ConnectError::invalid(fmt::format("the service URL is not a URL: {}", text)));
    if (url->scheme() == "http") {
        if (has_host(*url) && is_this_computer(*url)) return std::move(*url);
        return std::unexpected(ConnectError::invalid(
            fmt::format("the service URL must be https:// (http:// only to this computer): {}", text)));
    }
    if (url->scheme() == "https" && has_host(*url)) return std::move(*url);
    return std::unexpected(ConnectError::invalid(fmt::format("the service URL must be https://host: {}", text)));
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
    boost::urls::url url = room_socket_url(service, wake_id, true);
    url.set_encoded_path(fmt::format("{}/v1/wake/{}/ask", trimmed_path(service), wake_id));
    return url;
}

}  // namespace corvane::link
