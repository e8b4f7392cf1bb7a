#pragma once

#include <string_view>

namespace corvane::host {

// The program's own log target, shared by the run command's sources.
inline constexpr std::string_view kProgramLog = "corvane";

}  // namespace corvane::host
