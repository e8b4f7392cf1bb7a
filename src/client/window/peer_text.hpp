#pragma once

#include <string>
#include <string_view>

// Texts that came from elsewhere (a host's welcome, a name in the list of hosts), made safe to
// put into a log line or a notice.
namespace corvane::client {

// The text with each control character written as \u{..}, so that a log line stays one line
// and says what was sent.
std::string escape_control_characters(std::string_view text);

// The text as a quoted string literal: in double quotes, with a backslash before each double
// quote and backslash, and control characters escaped.
std::string quoted_text(std::string_view text);

}  // namespace corvane::client
