#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

// The machine's own name as the system knows it, or an empty text when it has none to give.
// Windows gives its name through the COMPUTERNAME variable, which callers read first, so this
// is empty there; Linux gives its host name.
std::string machine_name();

// The word that names this system to a peer (a welcome's `platform`): "windows", "linux".
std::string_view platform_word();

}  // namespace corvane::platform
