#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The buttons of a game controller's button word, by the names log lines give them.
namespace corvane::host {

// The names of the buttons whose bits are set in the word, in this order: A, B, X, Y, LB, RB,
// Back, Start, Guide, LS, RS, Up, Down, Left, Right. Bits of no button are left out.
std::vector<std::string_view> pressed_button_names(std::uint16_t buttons);

}  // namespace corvane::host
