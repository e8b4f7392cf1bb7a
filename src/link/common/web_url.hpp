#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace corvane::link {

// Reads a text as the WHATWG URL Standard reads an absolute URL (no base): the scheme and
// domains in lower case, IPv4 hosts in all their number forms, IPv6 hosts in their short form,
// international domains as ASCII, default ports dropped, "\" as "/" and dot segments resolved
// in the paths of special schemes, characters outside URLs percent-encoded. Gives none for a text
// the standard reads as no URL. For schemes other than http, https, ws, wss and ftp only the
// scheme is read to the standard; the rest is kept as far as an RFC 3986 reader takes it.
//
// Where the standard keeps a character raw that RFC 3986 forbids ("|", "[", "]" in a path, a "%"
// not followed by two hex digits), it is percent-encoded here, so that the result is always a
// valid URI.
std::optional<boost::urls::url> read_web_url(std::string_view text);

}  // namespace corvane::link
