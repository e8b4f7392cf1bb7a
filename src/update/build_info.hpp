#pragma once

#include <string_view>

#include "corvane/update/update_source.hpp"

namespace corvane::update {

// The built-in update key and the marker key, each stored with a trailing line end that is
// trimmed before use. A build whose built-in key is the marker carries no key a service may
// adopt.
extern const std::string_view kBuiltInUpdateKeyText;
extern const std::string_view kMarkerKeyText;

}  // namespace corvane::update
