/*
 * Reads what the user typed or pasted to pair with a host: a twelve-digit code or a pairing link.
 * Text made up only of digits, spaces and hyphens is taken as a code and anything else is searched
 * for a link, so each kind of input gets its own errors. A link is only recognised here and
 * returned as text, not decoded.
 */
#include "corvane/client/pairing_input.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "data/unicode_text.hpp"

namespace corvane::client {

namespace {

constexpr std::string_view kScheme = "corvane://";
constexpr std::string_view kLinkStart = "corvane://pair?";
constexpr std::size_t kCodeDigits = 12;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_code_character(char c) { return is_digit(c) || c == ' ' || c == '-'; }

// Characters that end a link pasted inside quotes, angle brackets, a Markdown link target or
// code: none of them can stand in a well-formed pairing link.
bool ends_link(char c) {
    constexpr std::string_view kEnds = "\"')<>]`";
    return kEnds.find(c) != std::string_view::npos;
}

// The check digit of the first eleven digits (Luhn, numbered from the left, odd positions
// doubled).
int check_digit(std::span<const int> digits) {
    // For 12345678901 the doubled positions give 2, 6, 1, 5, 9 and 2, and the others 2, 4, 6, 8
    // and 0. The sum is 45, so the check digit is 5.
    int sum = 0;
    for (std::size_t i = 0; i < 11; ++i) {
        int value = digits[i];
        if (i % 2 == 0) {
            value *= 2;
            if (value > 9) value -= 9;
        }
        sum += value;
    }
    // The outer remainder turns 10 into 0 when the sum is a multiple of ten.
    return (10 - sum % 10) % 10;
}

// Leading zeros are lost: 000123 gives 123, so showing the code again needs padding.
std::uint32_t decimal(std::span<const int> digits) {
    std::uint32_t value = 0;
    for (const int digit : digits) value = value * 10 + static_cast<std::uint32_t>(digit);
    return value;
}

std::expected<PairingInput, PairingInputError> read_link(std::string_view text) {
    // Searches for the scheme alone, since a line break may fall within the longer start of the
    // link; that is checked after joining.
    const auto start = text.find(kScheme);
    if (start == std::string_view::npos) return std::unexpected(PairingInputError::NotALink);
    std::string_view rest = text.substr(start);
    // Cut before the white space goes, or text after a closing quote would be glued to the link.
    rest = rest.substr(0, static_cast<std::size_t>(std::ranges::find_if(rest, ends_link) - rest.begin()));
    // A link broken over several lines is joined again.
    std::string link = without_white_space(rest);
    if (!link.starts_with(kLinkStart)) return std::unexpected(PairingInputError::NotALink);

    std::string_view query = std::string_view(link).substr(kLinkStart.size());
    while (true) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        // The host may stand anywhere in the query, but `host=` with nothing after it does not
        // count.
        if (piece.size() > 5 && piece.starts_with("host=")) return PairingLinkText{std::move(link)};
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::unexpected(PairingInputError::NotALink);
}

}  // namespace

std::expected<PairingCode, PairingInputError> parse_pairing_code(std::string_view text) {
    // Empty text needs its own test because `all_of` is true for it.
    if (text.empty() || !std::ranges::all_of(text, is_code_character)) {
        return std::unexpected(PairingInputError::NotACode);
    }
    std::array<int, kCodeDigits> digits{};
    std::size_t count = 0;
    for (const char c : text) {
        if (!is_digit(c)) continue;
        // A thirteenth digit is refused before it could be written past the array.
        if (count == kCodeDigits) return std::unexpected(PairingInputError::NotACode);
        digits[count++] = c - '0';
    }
    if (count != kCodeDigits) return std::unexpected(PairingInputError::NotACode);
    // Reported apart from the other errors, so a mistyped digit can be told from text that is no
    // code.
    if (digits[11] != check_digit(digits)) return std::unexpected(PairingInputError::CheckDigit);
    // The check digit is in neither number: 123456 789015 gives 123456 and 78901.
    return PairingCode{
        .six_digits = decimal(std::span(digits).first(6)),
        .five_digits = decimal(std::span(digits).subspan(6, 5)),
    };
}

std::expected<PairingInput, PairingInputError> read_pairing_input(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(PairingInputError::Empty);
    if (std::ranges::all_of(trimmed, is_code_character)) {
        auto code = parse_pairing_code(trimmed);
        if (!code) return std::unexpected(code.error());
        return *code;
    }
    return read_link(trimmed);
}

}  // namespace corvane::client
