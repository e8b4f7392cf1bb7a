#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

namespace corvane {

// Why a text is not an integer of the wanted type.
enum class IntParseError : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

// The reason in words, as a cause under a caller's own message.
std::string_view describe(IntParseError kind);

// An unsigned decimal number: one optional leading "+", then one or more ASCII digits, nothing
// else (no blanks, no "-"). A lone "+" is an invalid digit, as is any other character.
template <std::unsigned_integral T>
std::expected<T, IntParseError> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected(IntParseError::Empty);
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected(IntParseError::InvalidDigit);
    }
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(IntParseError::InvalidDigit);
        const auto digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return std::unexpected(IntParseError::PosOverflow);
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// A 64-bit floating-point number in decimal notation: an optional sign, then either digits
// with an optional fraction and exponent ("2.5", "1.", ".5", "1e3", "-3E-2") or one of the
// words inf, infinity and nan in any mix of letter case. Nothing else is allowed around it.
// Values beyond the range of a double become infinities or zeros, as their magnitude says.
// The error's message says why the text is not a number.
Result<double> parse_float(std::string_view text);

// An error with a fixed message whose cause is the integer-parse failure (for options whose
// value must be a whole number, such as a count of minutes or a process id).
Error parse_error_with_message(std::string message, IntParseError kind);

}  // namespace corvane
