#pragma once

#include <string_view>

namespace corvane::link {

// The client end's log target, shared by its sources.
inline constexpr std::string_view kClientLog = "vererav::client";

}  // namespace corvane::link
