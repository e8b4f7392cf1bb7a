#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

// Lookups on a command's argument words (the words after its command word). Every lookup
// compares whole words byte for byte. Only the first occurrence of an option counts; its value
// is the next word, whatever it looks like, and an option that is the last word counts as
// absent. A missing option or value is never an error here: the caller decides.
namespace corvane {

using Words = std::span<const std::string>;

// Whether the flag word is among the words, wherever it stands.
bool has_flag(Words words, std::string_view flag);

// A copy of the word after the first occurrence of the option (possibly an empty word).
std::optional<std::string> option_value(Words words, std::string_view option);

// The option's value as a number (see parse_float: inf and nan are numbers here), or the
// error "{} takes a number" over the number reader's reason.
Result<std::optional<double>> number_option(Words words, std::string_view option);

// As number_option, for values that must be finite (a frame rate, a duration): infinities
// and nan fail with the same message as any other bad number.
Result<std::optional<double>> finite_number_option(Words words, std::string_view option);

// true for "on", false for "off" (exactly these lower-case words); any other value, the empty
// word included, fails with "{} is on or off, not {}".
Result<std::optional<bool>> on_off_option(Words words, std::string_view option);

}  // namespace corvane
