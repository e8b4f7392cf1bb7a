#pragma once

#include <chrono>
#include <memory>

#include "corvane/platform/input_injection.hpp"

namespace corvane::platform {

// The time a keycode lent to a typed character stays its after its last press or release, so
// that a program reading as events come has looked the press up before the keycode carries
// another character.
inline constexpr std::chrono::milliseconds kTypedKeyReadTime{200};

// The system's input as open_input_injection gives it, with another time a lent keycode stays
// its character's: tests on a busy machine give a program reading on a thread of its own longer.
std::unique_ptr<InputInjection> open_x11_input_injection(std::chrono::milliseconds key_read_time);

}  // namespace corvane::platform
