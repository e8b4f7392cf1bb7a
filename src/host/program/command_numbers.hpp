#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/number_text.hpp"

// Numbers in the diagnostic commands' words. A refused value names its option, what it takes
// and the word given ("--frames takes a number of frames, not abc"), with the number reader's
// own reason beneath it ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type"): the commands' users are people testing
// the host, and these texts are what they search for.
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

// "{option} takes {what}, not {word}", over the reader's reason when there is one.
Error option_value_error(std::string_view option, std::string_view what, std::string_view word,
                         std::optional<Error> reason = std::nullopt);

// The option's value, or none when the option is absent or the last word; a word that is no such
// number is refused as option_value_error says, `what` saying what the option takes.
template <std::unsigned_integral T>
Result<std::optional<T>> unsigned_option(Words words, std::string_view option, std::string_view what) {
    const auto text = option_value(words, option);
    if (!text) return std::optional<T>{};
    auto value = read_unsigned_word<T>(*text);
    if (!value) return fail(option_value_error(option, what, *text, std::move(value.error())));
    return std::optional<T>{*value};
}

}  // namespace corvane::host
