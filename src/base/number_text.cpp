/*
 * Reads decimal text into a double and gives the wording for integer parse errors. parse_float
 * takes off the sign, handles infinity and NaN itself, has split_decimal check the grammar, and
 * leaves the conversion to from_chars. The split pieces are needed again only when the result is
 * out of range, to choose between infinity and zero.
 */
#include "corvane/base/number_text.hpp"

#include <charconv>
#include <cmath>

namespace corvane {

std::string_view describe(IntParseError kind) {
    switch (kind) {
        case IntParseError::Empty: return "the text is empty";
        case IntParseError::InvalidDigit: return "the text holds something other than digits";
        case IntParseError::PosOverflow: return "the number is too large";
        case IntParseError::NegOverflow: return "the number is too small";
    }
    return "the text is not a number";
}

Error parse_error_with_message(std::string message, IntParseError kind) {
    return Error(std::move(message), {std::string(describe(kind))});
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the text is folded, so the word passed in must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// The pieces of a decimal number, once its grammar has been checked.
struct DecimalParts {
    std::string_view integer;
    std::string_view fraction;
    long long exponent = 0;  // saturated: only its sign and rough size matter past the range
};

bool split_decimal(std::string_view text, DecimalParts& parts) {
    std::size_t i = 0;
    while (i < text.size() && is_digit(text[i])) ++i;
    parts.integer = text.substr(0, i);
    if (i < text.size() && text[i] == '.') {
        const std::size_t start = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        parts.fraction = text.substr(start, i - start);
    }
    // A digit on one side of the point is enough: "5." and ".5" pass, "." does not.
    if (parts.integer.empty() && parts.fraction.empty()) return false;
    if (i == text.size()) return true;
    if (text[i] != 'e' && text[i] != 'E') return false;
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    long long exponent = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return false;
        // Growth stops once the value reaches 1,000,000,000, so it stays below ten times that and
        // cannot overflow. The loop still runs on, to refuse a non-digit further along.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    parts.exponent = negative ? -exponent : exponent;
    return true;
}

// The power of ten of the number's first significant digit, plus one; only called for
// numbers the double cannot hold, where the sign of this tells overflow from underflow.
long long decimal_magnitude(const DecimalParts& parts) {
    // For "0012e400" the first significant digit is at 2 of 4, giving 2 + 400 = 402, an overflow.
    // For "0.001e-400" the fraction has two leading zeros, giving -2 - 400 = -402, an underflow.
    const auto first = parts.integer.find_first_not_of('0');
    if (first != std::string_view::npos) {
        return static_cast<long long>(parts.integer.size() - first) + parts.exponent;
    }
    // A zero is never out of range, so when the integer part has no significant digit the fraction
    // has one and the search succeeds.
    const auto leading_zeros = parts.fraction.find_first_not_of('0');
    return -static_cast<long long>(leading_zeros) + parts.exponent;
}

}  // namespace

Result<double> parse_float(std::string_view text) {
    if (text.empty()) return fail("an empty text is not a number");
    std::string_view body = text;
    const bool negative = body.front() == '-';
    // from_chars takes no leading plus, so the sign comes off here. A second sign, as in "+-5",
    // then fails the grammar check.
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    DecimalParts parts;
    if (!split_decimal(body, parts)) return fail("`{}` is not a decimal number", text);
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                           std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched when out of range, so it is set here: "1e400"
        // becomes infinity and "1e-400" zero.
        value = decimal_magnitude(parts) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return fail("`{}` is not a decimal number", text);
    }
    // Multiplying keeps the sign of a zero, so "-0" gives negative zero.
    return sign * value;
}

}  // namespace corvane
