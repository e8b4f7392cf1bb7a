#pragma once

#include <optional>
#include <string>

#include "corvane/base/args.hpp"

namespace corvane::host {

// The device `forget` is given: the first word that does not begin with "--", the value after
// "--state" skipped (a folder may be named like a device). None without such a word.
std::optional<std::string> forget_device_word(Words args);

}  // namespace corvane::host
