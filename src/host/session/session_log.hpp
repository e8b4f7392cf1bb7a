#pragma once

#include <string_view>

namespace corvane::host {

// The host session's log target, shared by its sources.
inline constexpr std::string_view kSessionLog = "corvane::session";

}  // namespace corvane::host
