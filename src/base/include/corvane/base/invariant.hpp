#pragma once

#include <source_location>
#include <string_view>

namespace corvane {

// Stops the program with a log line and a line on standard error. For invariants whose breach
// would let code read or write outside its memory: unlike assert, this holds in every build type.
[[noreturn]] void invariant_broken(std::string_view what, std::source_location where);

inline void check_invariant(bool holds, std::string_view what,
                            std::source_location where = std::source_location::current()) {
    if (!holds) [[unlikely]] invariant_broken(what, where);
}

}  // namespace corvane
