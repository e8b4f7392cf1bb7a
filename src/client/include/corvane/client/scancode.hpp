#pragma once

#include <cstdint>
#include <optional>

namespace corvane::client {

// The USB HID usage of a PC set-1 scan code as a low-level keyboard hook reports it (with the
// extended flag for the keys of the E0 prefix); none for a code without one.
std::optional<std::uint16_t> scancode_to_usage(std::uint16_t scancode, bool extended);

}  // namespace corvane::client
