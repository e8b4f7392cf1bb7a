#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The text without ASCII white space (blank, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

// Each byte as its two lower-case hexadecimal digits, one text per byte (0x0a gives "0a").
std::vector<std::string> hex_byte_texts(std::span<const std::uint8_t> bytes);

// Views of the names at the given positions, in the order of the positions. Every position
// must lie inside the list: callers take the positions from that same list.
std::vector<std::string_view> pick_names_by_index(std::span<const std::string> names,
                                                  std::span<const std::size_t> positions);

// The text's lines in order, split at each line feed, each without its line end (a carriage
// return before the line feed goes too). A text that ends with a line feed has no empty last
// line; an empty text has no line.
std::vector<std::string> collect_lines(std::string_view text);

// The text with every control character written out, so that it stays on one line and moves
// no terminal: line feed, carriage return and tab as \n, \r and \t, the other C0 characters
// and DEL as \x followed by two hex digits, the C1 characters (U+0080 to U+009F) as \u followed
// by four. Everything else, bytes that are no UTF-8 included, stays as it is.
std::string escape_control_characters(std::string_view text);

// The text as a log line carries it: its control characters written out as above, and the
// bidirectional formatting characters too (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), as \u followed by four hex digits: a terminal that orders a line by them would show
// the rest of the line turned round, the host's own words included.
std::string escape_log_text(std::string_view text);

// A text in double quotes with backslash escapes, as debug forms show texts: \" \\ \n \r \t \0
// and \u{..} for other control characters; everything else as is.
std::string debug_quote(std::string_view text);

}  // namespace corvane
