#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::hosting {

// When a device was paired, as the user reads it: the local date as "MMM d, yyyy" and the local
// time without seconds in the user's locale (its time form with the seconds taken out), joined
// by one blank. None when the time cannot be turned into a local one.
std::optional<std::string> paired_date_text(std::uint64_t unix_seconds);

}  // namespace corvane::hosting
