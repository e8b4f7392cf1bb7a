#pragma once

#include <string_view>

// The name the Virtual Display Driver gives its monitor: the window-sized display waits for a
// monitor of that name, and the privacy covers leave it uncovered (nobody sits in front of it).
namespace corvane::host {

inline constexpr std::string_view kVirtualMonitorName = "VDD by MTT";

}  // namespace corvane::host
