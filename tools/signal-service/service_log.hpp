#pragma once

#include <string_view>

namespace corvane::signal {

// The service's log target, shared by its sources.
inline constexpr std::string_view kSignalLog = "corvane_signal";

}  // namespace corvane::signal
