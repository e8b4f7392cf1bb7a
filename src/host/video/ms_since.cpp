/*
 * Measures steady-clock spans in fractional milliseconds; the early return keeps a reversed pair
 * of instants from giving a negative number.
 */
#include "video/ms_since.hpp"

namespace corvane::host {

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(std::chrono::steady_clock::time_point instant) {
    return ms_between(instant, std::chrono::steady_clock::now());
}

}  // namespace corvane::host
