#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Lines of text in any script put in the order they are drawn, by the Unicode bidirectional
// algorithm (FriBidi), for the tray's panes and the client window alike.
namespace corvane::typeset {

// The embedding level of each character of one line, in a left-to-right paragraph: the
// program's texts are English sentences around names in any script. Odd levels run right to left.
std::vector<std::uint8_t> bidi_levels(std::u32string_view line);

// The order in which items at these levels (characters, or runs of them) are drawn from left to
// right, by Unicode's rule L2: from the highest level down to the lowest odd one, every stretch of
// items at that level or above is reversed.
std::vector<std::size_t> visual_order(std::span<const std::uint8_t> levels);

// The text as a drawer of single characters lays it out from left to right, line by line:
// right-to-left runs turned round (a mark staying after the letter it sits on), brackets mirrored
// in them, Arabic letters in their joined forms (the presentation forms, lam with alef as one),
// and the characters that draw nothing of their own (marks of direction, joiners, controls) left
// out once they have done their work.
std::u32string display_order(std::u32string_view text);

}  // namespace corvane::typeset
