#pragma once

#include <span>
#include <string>
#include <string_view>

#include "corvane/link/device_id.hpp"

namespace corvane::link {

// A host's pairing invitation as text: "corvane://pair?v=1&host={id}&secret={secret}&svc={url}
// &name={name}", the id as 64 and the secret as 32 lower-case hex digits, the service URL and the
// host name percent-encoded (every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%"
// and two upper-case hex digits). The text carries the secret: show it only to the person who
// pairs.
std::string pairing_link_text(const DeviceId& host, std::span<const std::uint8_t, 16> secret,
                              std::string_view service_url, std::string_view host_name);

}  // namespace corvane::link
