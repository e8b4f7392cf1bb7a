/*
 * Accepts a number at most once by keeping the highest one and a bit for it and each of the 127
 * below.
 */
#include "paths/replay_window.hpp"

namespace corvane::link {

bool ReplayWindow::accept(std::uint64_t n) {
    if (n == 0) return false;
    if (n > highest_) {
        shift_up(n - highest_);
        highest_ = n;
        seen_[0] |= 1;
        return true;
    }
    // With highest_ at 70, number 5 lies 65 back: word 1, bit 1.
    const std::uint64_t back = highest_ - n;
    if (back > 127) return false;
    const std::uint64_t bit = std::uint64_t{1} << (back % 64);
    std::uint64_t& word = seen_[back / 64];
    if (word & bit) return false;
    word |= bit;
    return true;
}

void ReplayWindow::shift_up(std::uint64_t by) {
    if (by >= 128) {
        seen_ = {};
    } else if (by >= 64) {
        seen_[1] = seen_[0] << (by - 64);
        seen_[0] = 0;
    } else {
        // The upper word goes first, as it needs the top bits of seen_[0] before they shift out.
        // `by` must not be 0 here, and accept() passes at least 1.
        seen_[1] = seen_[1] << by | seen_[0] >> (64 - by);
        seen_[0] <<= by;
    }
}

}  // namespace corvane::link
