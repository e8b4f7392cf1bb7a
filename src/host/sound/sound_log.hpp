#pragma once

#include <string_view>

namespace corvane::host {

// The sound's log target, shared by its sources.
inline constexpr std::string_view kSoundLog = "corvane::sound";

}  // namespace corvane::host
