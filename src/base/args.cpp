/*
 * Finds options by a linear search of the words and converts their values. The typed lookups build
 * on option_value and keep three outcomes apart: an error for a bad value, an empty optional for
 * an absent option, and otherwise the value.
 */
#include "corvane/base/args.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/base/number_text.hpp"

namespace corvane {

bool has_flag(Words words, std::string_view flag) {
    return std::ranges::find(words, flag) != words.end();
}

std::optional<std::string> option_value(Words words, std::string_view option) {
    const auto it = std::ranges::find(words, option);
    if (it == words.end() || std::next(it) == words.end()) return std::nullopt;
    return *std::next(it);
}

Result<std::optional<double>> number_option(Words words, std::string_view option) {
    const auto value = option_value(words, option);
    if (!value) return std::nullopt;
    auto number = parse_float(*value);
    if (!number) return fail(std::move(number.error()).context(fmt::format("{} takes a number", option)));
    return *number;
}

Result<std::optional<double>> finite_number_option(Words words, std::string_view option) {
    auto number = number_option(words, option);
    // The order matters: an error or an absent value is passed through before the double
    // dereference reads the number.
    if (!number || !*number || std::isfinite(**number)) return number;
    // A number was parsed, so option_value finds the same word again and its result can be
    // dereferenced.
    return fail(Error(fmt::format("{} takes a number", option),
                      {fmt::format("`{}` is not a finite number", *option_value(words, option))}));
}

Result<std::optional<bool>> on_off_option(Words words, std::string_view option) {
    const auto value = option_value(words, option);
    if (!value) return std::nullopt;
    if (*value == "on") return true;
    if (*value == "off") return false;
    return fail("{} is on or off, not {}", option, *value);
}

}  // namespace corvane
