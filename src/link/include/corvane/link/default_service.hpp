#pragma once

#include <string_view>

namespace corvane::link {

// The signalling service a host registers with and a device asks for wake-ups when nobody names
// another (`--service URL`).
inline constexpr std::string_view kDefaultServiceUrl = "https://signal.corvane.app";

}  // namespace corvane::link
