#pragma once

#include <string>
#include <string_view>

// Texts that came from elsewhere (a host's welcome, a name in the list of hosts), made safe to
// put into a log line, a notice or the window's title.
namespace corvane::client {

// The text with each control character written as \u{..}, so that a log line stays one line
// and says what was sent.
std::string escape_control_characters(std::string_view text);

// The text as the window system may show it (a window's title): valid UTF-8, each control
// character (C0, DEL, C1) a space, so that a peer's name cannot break a title into lines or send
// escape sequences to whatever shows it.
std::string window_system_text(std::string_view text);

// The text as a quoted string literal: in double quotes, with a backslash before each double
// quote and backslash, and control characters escaped.
std::string quoted_text(std::string_view text);

}  // namespace corvane::client
