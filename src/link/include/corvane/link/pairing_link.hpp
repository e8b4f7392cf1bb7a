#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "corvane/base/secret.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/device_id.hpp"

namespace corvane::link {

// A host's pairing invitation as text: "corvane://pair?v=1&host={id}&secret={secret}&svc={url}
// &name={name}", the id as 64 and the secret as 32 lower-case hex digits, the service URL and the
// host name percent-encoded (every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%"
// and two upper-case hex digits). The text carries the secret: show it only to the person who
// pairs.
std::string pairing_link_text(const DeviceId& host, std::span<const std::uint8_t, 16> secret,
                              std::string_view service_url, std::string_view host_name);

// A host's pairing invitation as a client reads it.
struct PairingLink {
    // Passed check_service_url.
    boost::urls::url service_url;
    DeviceId host;
    // Cleaned; may be empty.
    std::string host_name;
    Secret<16> secret;
};

// Reads a pairing link. Every error is Invalid "not a Corvane pairing link: {word}" with the word
// "unreadable", "expected corvane://pair", "a repeated field", "unsupported version", "no host",
// "no secret", "the secret is 32 hex digits" or "no service URL", except a host id that is not 64
// hex digits ("a device id is 64 hex digits") and a service URL that check_service_url refuses
// (its own error), which come without the prefix. The query is read as form data: "+" is a
// space, "%" escapes are decoded, fields other than v, host, secret, svc and name are ignored.
std::expected<PairingLink, ConnectError> parse_pairing_link(std::string_view text);

}  // namespace corvane::link
