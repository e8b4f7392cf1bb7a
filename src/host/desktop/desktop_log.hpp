#pragma once

#include <string_view>

namespace corvane::host {

// The log targets that more than one of the desktop's sources write to.
inline constexpr std::string_view kGamepadLog = "corvane::gamepad";
inline constexpr std::string_view kInputLog = "corvane::input";
inline constexpr std::string_view kPrivacyLog = "corvane::privacy";
inline constexpr std::string_view kToplevelLog = "corvane::toplevel";

}  // namespace corvane::host
