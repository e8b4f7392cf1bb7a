#pragma once

#include <string_view>

namespace corvane::host {

// The log targets that more than one of the video's sources write to.
inline constexpr std::string_view kCaptureLog = "corvane::capture";
inline constexpr std::string_view kEncoderLog = "corvane::encoder";

}  // namespace corvane::host
