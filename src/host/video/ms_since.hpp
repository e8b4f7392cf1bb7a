#pragma once

#include <chrono>

namespace corvane::host {

// Milliseconds from the instant to now; 0 for an instant after now.
double ms_since(std::chrono::steady_clock::time_point instant);

// Milliseconds from one instant to a later one; 0 when `to` comes first.
double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

}  // namespace corvane::host
