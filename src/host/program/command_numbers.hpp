#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/number_text.hpp"

// Numbers in the diagnostic commands' words, with the number reader's own reasons as the whole
// error ("cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type"): the commands' users are people testing the host, and these
// texts are what they search for.
namespace corvane::host {

std::string_view integer_reader_text(IntParseError kind);

template <std::unsigned_integral T>
Result<T> read_unsigned_word(std::string_view word) {
    const auto value = parse_unsigned<T>(word);
    if (!value) return fail(std::string(integer_reader_text(value.error())));
    return *value;
}

// A signed decimal number: one optional "+" or "-", then digits.
Result<std::int64_t> read_signed_word(std::string_view word);

// A 64-bit floating-point number, with "cannot parse float from empty string" or "invalid float
// literal" as the error.
Result<double> read_float_word(std::string_view word);

// The option's value, or none when the option is absent or the last word.
template <std::unsigned_integral T>
Result<std::optional<T>> unsigned_option(Words words, std::string_view option) {
    const auto text = option_value(words, option);
    if (!text) return std::optional<T>{};
    auto value = read_unsigned_word<T>(*text);
    if (!value) return fail(std::move(value.error()));
    return std::optional<T>{*value};
}

}  // namespace corvane::host
