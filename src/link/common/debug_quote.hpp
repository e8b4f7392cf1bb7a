#pragma once

#include <string>
#include <string_view>

namespace corvane::link {

// A text in double quotes with backslash escapes, as debug forms show texts: \" \\ \n \r \t \0
// and \u{..} for other control characters; everything else as is.
std::string debug_quote(std::string_view text);

}  // namespace corvane::link
