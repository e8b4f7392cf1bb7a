/*
 * Pins down which texts count as numbers and what a refusal says. Floating-point and unsigned
 * parsing are driven by tables of accepted and refused texts, with results compared exactly. The
 * last test checks how a parse failure is wrapped in an error that carries a message for the user.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane/base/number_text.hpp"

namespace corvane {
namespace {

// Values out of range are results, not errors: 1e400 becomes infinity and 1e-400 becomes 0. A zero
// stays 0 whatever its exponent. The last entry, 4.9e-324, is the smallest positive double, so
// subnormal values must survive too.
TEST(NumberTextParseFloat, ReadsTheDecimalGrammar) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"30", 30},       {"2.5", 2.5},   {"-3", -3},         {"+4", 4},          {"1e3", 1000},
        {"1E3", 1000},    {"1e+3", 1000}, {"25e-1", 2.5},     {"1.", 1},          {".5", 0.5},
        {"-.5", -0.5},    {"007", 7},     {"INF", inf},       {"inf", inf},       {"-Infinity", -inf},
        {"+iNfInItY", inf}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0},      {"0e99999999999", 0},
        {"4.9e-324", 4.9e-324},
    };
    for (const auto& c : cases) {
        const auto value = parse_float(c.text);
        // Ends the test on a refusal, before the missing value would be read below.
        ASSERT_TRUE(value) << c.text << ": " << value.error().message();
        EXPECT_EQ(*value, c.value) << c.text;
    }
}

// NaN is unequal even to itself, so it cannot stand in the table above and is checked with isnan.
TEST(NumberTextParseFloat, ReadsNanInAnyCase) {
    for (const char* text : {"nan", "NaN", "-NAN", "+nan"}) {
        const auto value = parse_float(text);
        ASSERT_TRUE(value) << text;
        EXPECT_TRUE(std::isnan(*value)) << text;
    }
}

// The whole text must match: blanks at either end, a second sign, an exponent without digits, or a
// valid number with something after it are all refused. So are forms that strtod would take, such
// as 0x10 and nan(1).
TEST(NumberTextParseFloat, RefusesEverythingElse) {
    for (const char* text : {"", "-", "+", ".", "e3", "1e", "1e+", " 1", "1 ", "0x10", "1_000", "1,5", "--1",
                             "+-1", "infinit", "nan(1)", "in", "1.2.3", "١"}) {
        EXPECT_FALSE(parse_float(text)) << '"' << text << '"';
    }
    EXPECT_EQ(parse_float("").error().message(), "an empty text is not a number");
    EXPECT_EQ(parse_float("fast").error().message(), "`fast` is not a decimal number");
}

TEST(NumberTextParseUnsigned, AllowsOnePlusAndNothingElse) {
    struct Case {
        const char* text;
        std::expected<std::uint32_t, IntParseError> value;
    };
    // A lone plus is an invalid digit, not an empty text, and -1 fails on its sign rather than as
    // an overflow. 4294967295 is the largest 32-bit value, so one more is the first to overflow.
    const Case cases[] = {
        {"1920", 1920u},
        {"+1080", 1080u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::unexpected(IntParseError::PosOverflow)},
        {"", std::unexpected(IntParseError::Empty)},
        {"+", std::unexpected(IntParseError::InvalidDigit)},
        {"++1", std::unexpected(IntParseError::InvalidDigit)},
        {"-1", std::unexpected(IntParseError::InvalidDigit)},
        {"1 ", std::unexpected(IntParseError::InvalidDigit)},
        {"12a", std::unexpected(IntParseError::InvalidDigit)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned<std::uint32_t>(c.text), c.value) << c.text;
    // The limit follows the type asked for: the same check at 64 bits, on its largest value and
    // the one after it.
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::unexpected(IntParseError::PosOverflow));
}

TEST(NumberTextParseErrorWithMessage, KeepsTheParseFailureAsItsCause) {
    const auto error = parse_error_with_message("--idle-minutes is a number of minutes", IntParseError::InvalidDigit);
    EXPECT_EQ(error.message(), "--idle-minutes is a number of minutes");
    // Stops here if there is no cause, since the next line reads the first one.
    ASSERT_EQ(error.causes().size(), 1u);
    EXPECT_EQ(error.causes()[0], describe(IntParseError::InvalidDigit));
}

}  // namespace
}  // namespace corvane
