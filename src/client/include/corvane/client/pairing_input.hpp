#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

// What the user typed or pasted into the pairing field: a pairing link, found in whatever text
// surrounds it, or a 12-digit pairing code with its check digit.
namespace corvane::client {

// A well-formed pairing code: digits 1 to 6 and 7 to 11, each read as one decimal number. The
// twelfth digit is the Luhn check digit of the first eleven and is not kept.
struct PairingCode {
    std::uint32_t six_digits = 0;
    std::uint32_t five_digits = 0;
    friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// A candidate pairing link, cleaned of white space and surrounding punctuation; it begins with
// "corvane://pair?" and carries a non-empty host. Its fields are not read here.
struct PairingLinkText {
    std::string text{};
    friend bool operator==(const PairingLinkText&, const PairingLinkText&) = default;
};

using PairingInput = std::variant<PairingCode, PairingLinkText>;

// Why the field holds neither. The caller words its own message for each.
enum class PairingInputError : std::uint8_t {
    Empty,       // nothing but white space
    CheckDigit,  // 12 digits whose last is not the check digit of the first 11
    NotACode,    // only digits, spaces and hyphens, but not a valid 12-digit code
    NotALink,    // anything else that holds no acceptable link
};

std::expected<PairingInput, PairingInputError> read_pairing_input(std::string_view text);

// A code of 12 ASCII digits, grouped with spaces and hyphens in any way.
std::expected<PairingCode, PairingInputError> parse_pairing_code(std::string_view text);

}  // namespace corvane::client
