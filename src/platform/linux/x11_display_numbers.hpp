#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"
#include "linux/x11_connection.hpp"

// Windows numbers each display once (DISPLAY1, DISPLAY2, ...) and keeps the number while other
// displays come and go; the host's display ids are those numbers. X11 has no such number, so the
// Linux layer keeps one per RandR monitor name in a property of the root window: every client of
// the server reads the same numbers, they survive the monitors around them, and a monitor that
// comes back gets its old number.
namespace corvane::platform::x11 {

// The numbers of the given RandR monitor names (atoms), in their order; names the server has no
// number for yet get the lowest numbers not yet given, from 1.
Result<std::vector<std::uint32_t>> display_numbers(Connection& connection, std::span<const unsigned long> monitor_names);

}  // namespace corvane::platform::x11
