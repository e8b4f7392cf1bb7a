#pragma once

#include <expected>
#include <string_view>

#include "corvane/link/connect_error.hpp"

namespace corvane::link {

// The signalling service a host registers with and a device asks for wake-ups when nobody names
// another (`--service URL`).
inline constexpr std::string_view kDefaultServiceUrl = "https://signal.corvane.app";

// Whether the text is a service URL the link takes (https with a host, or http to this
// computer): a command checks its `--service` word with it before it starts anything.
std::expected<void, ConnectError> check_service_url_text(std::string_view text);

}  // namespace corvane::link
