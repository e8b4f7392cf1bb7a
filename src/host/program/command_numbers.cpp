/*
 * Turns command words into numbers and refused words into two-layer errors. The readers return
 * only the bare reason, as text from integer_reader_text or a fixed float message;
 * option_value_error then puts the sentence with the option and the word on top. Keeping the two
 * apart lets one reader serve many options.
 */
#include "program/command_numbers.hpp"

#include <fmt/format.h>

namespace corvane::host {

std::string_view integer_reader_text(IntParseError kind) {
    switch (kind) {
        case IntParseError::Empty: return "cannot parse integer from empty string";
        case IntParseError::InvalidDigit: return "invalid digit found in string";
        case IntParseError::PosOverflow: return "number too large to fit in target type";
        case IntParseError::NegOverflow: return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

Error option_value_error(std::string_view option, std::string_view what, std::string_view word,
                         std::optional<Error> reason) {
    Error error(fmt::format("{} takes {}, not {}", option, what, word));
    if (!reason) return error;
    // The finished sentence becomes the outer message, and the reader's reason stays beneath it.
    return std::move(*reason).context(error.message());
}

Result<std::int64_t> read_signed_word(std::string_view word) {
    const auto reason = [](IntParseError kind) { return fail(std::string(integer_reader_text(kind))); };
    const bool sign = !word.empty() && (word.front() == '-' || word.front() == '+');
    const bool negative = sign && word.front() == '-';
    if (sign) word.remove_prefix(1);
    // A lone sign is a bad digit, while a word with nothing in it is empty.
    if (word.empty()) return reason(sign ? IntParseError::InvalidDigit : IntParseError::Empty);
    // One sign only: parse_unsigned would take a "+" after it.
    if (word.front() == '+') return reason(IntParseError::InvalidDigit);
    const auto magnitude = parse_unsigned<std::uint64_t>(word);
    constexpr std::uint64_t kLargest = 9'223'372'036'854'775'807ULL;
    const auto overflow = negative ? IntParseError::NegOverflow : IntParseError::PosOverflow;
    if (!magnitude) return reason(magnitude.error() == IntParseError::PosOverflow ? overflow : magnitude.error());
    // The negative side reaches one further: 9223372036854775808 passes only after a minus, and 0
    // - magnitude then wraps to the bit pattern of the smallest int64.
    if (*magnitude > kLargest + (negative ? 1 : 0)) return reason(overflow);
    return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

Result<double> read_float_word(std::string_view word) {
    if (word.empty()) return fail("cannot parse float from empty string");
    const auto value = parse_float(word);
    if (!value) return fail("invalid float literal");
    return *value;
}

}  // namespace corvane::host
