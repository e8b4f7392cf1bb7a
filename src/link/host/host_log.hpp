#pragma once

#include <string_view>

namespace corvane::link {

// The host end's log target, shared by its sources.
inline constexpr std::string_view kHostLog = "vererav::host";

}  // namespace corvane::link
