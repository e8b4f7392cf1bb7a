/*
 * Checks how a piece of text is told apart as a pairing code, a pairing link or a named refusal.
 * One table drives read_pairing_input, which takes text of either sort; the other two tests call
 * parse_pairing_code, which reads codes alone, with the same sample code.
 */
#include <gtest/gtest.h>

#include "corvane/client/pairing_input.hpp"

namespace corvane::client {
namespace {

using E = PairingInputError;

// 1 2 3 4 5 6 7 8 9 0 1: odd places doubled (2 6 1 5 9 2 = 25), even places (2 4 6 8 0 = 20);
// 45 gives the check digit 5.
constexpr std::string_view kCode = "123456789015";
// The check digit is not kept: the first six digits and the next five are the value, so 123456
// 78901 5 gives 123456 and 78901.
const PairingCode kCodeValue{.six_digits = 123456, .five_digits = 78901};

// The cases expect this text back unchanged, with the percent escapes in svc and the fields after
// host still in place.
const std::string kLink = "corvane://pair?v=1&host=0123abcd&secret=00ff&svc=https%3A%2F%2Fs.example&name=Den";

struct Case {
    const char* what;
    std::string text;
    std::expected<PairingInput, PairingInputError> expected;
};

// The rows fix how a text is sorted. Blanks alone, U+3000 among them, are Empty; digits, spaces
// and hyphens are judged as a code, so a lone hyphen is NotACode; other text has to hold a link.
// The first mention of the scheme decides, even when a good link follows it. The table is built
// from kLink and kCodeValue at start-up, so it must stay below them.
const Case kCases[] = {
    {"an empty text", "", std::unexpected(E::Empty)},
    {"only blanks", " \t\n\u3000 ", std::unexpected(E::Empty)},
    {"twelve digits in groups of four with hyphens", "1234-5678-9015", kCodeValue},
    {"the same with spaces", "1234 5678 9015", kCodeValue},
    {"the same ungrouped, blanks around", "  123456789015 ", kCodeValue},
    {"grouped any way", "1-2 3--45678 9015", kCodeValue},
    {"a wrong check digit", "123456789016", std::unexpected(E::CheckDigit)},
    {"eleven digits", "1234 5678 901", std::unexpected(E::NotACode)},
    {"thirteen digits", "1234-5678-90155", std::unexpected(E::NotACode)},
    {"a lone hyphen", "-", std::unexpected(E::NotACode)},
    {"twelve zeros", "0000 0000 0000", PairingCode{.six_digits = 0, .five_digits = 0}},
    // 0 ... 0 1 9: the 1 stands in an even place, the 9 doubles to 18, 9: a sum of 10, check 0.
    {"a sum that is a multiple of ten has the check digit 0", "000000000190",
     PairingCode{.six_digits = 0, .five_digits = 19}},
    {"digits of another script are no digits", "١٢٣٤٥٦٧٨٩٠١٥", std::unexpected(E::NotALink)},
    {"a bare link", kLink, PairingLinkText{kLink}},
    {"a link in quotation marks", "\"" + kLink + "\"", PairingLinkText{kLink}},
    {"a link in apostrophes", "'" + kLink + "'", PairingLinkText{kLink}},
    {"a link in angle brackets", "<" + kLink + ">", PairingLinkText{kLink}},
    {"a link as a Markdown target", "[pair](" + kLink + ") now", PairingLinkText{kLink}},
    {"a link in back-ticks with a sentence around", "Open `" + kLink + "` please", PairingLinkText{kLink}},
    {"a link in square brackets", "[" + kLink + "]", PairingLinkText{kLink}},
    {"a link broken over lines inside the host id", "corvane://pair?v=1&host=0123\r\n  abcd&secret=00ff",
     PairingLinkText{"corvane://pair?v=1&host=0123abcd&secret=00ff"}},
    {"a link whose only field is the host", "corvane://pair?host=a", PairingLinkText{"corvane://pair?host=a"}},
    {"an empty host", "corvane://pair?v=1&host=&secret=00", std::unexpected(E::NotALink)},
    {"no host at all", "corvane://pair?v=1&secret=00", std::unexpected(E::NotALink)},
    {"a host field inside another name", "corvane://pair?xhost=abc", std::unexpected(E::NotALink)},
    {"the scheme without pair?", "corvane://host=abc", std::unexpected(E::NotALink)},
    {"the first mention is not a link, the second is", "see corvane://help then " + kLink,
     std::unexpected(E::NotALink)},
    {"the scheme in capitals", "CORVANE://pair?host=abc", std::unexpected(E::NotALink)},
    {"text without a link", "hello there", std::unexpected(E::NotALink)},
    {"a link cut short by a quote", "corvane://pai\"r?host=abc", std::unexpected(E::NotALink)},
    // A stray lead byte, a form feed and a continuation byte: joined once the form feed goes,
    // the two would read as a no-break space and the link would change when read again.
    {"malformed bytes around white space stay apart", "corvane://pair?host=a\xc2\x0c\xa0" "b",
     PairingLinkText{"corvane://pair?host=a\uFFFD\uFFFDb"}},
};

TEST(PairingInput, ReadsCodesAndLinksAndNamesEachRefusal) {
    for (const auto& c : kCases) EXPECT_EQ(read_pairing_input(c.text), c.expected) << c.what;
}

TEST(PairingInput, ParsePairingCodeTakesOnlyDigitsSpacesAndHyphens) {
    EXPECT_EQ(parse_pairing_code("1234-5678-9015"), kCodeValue);
    // read_pairing_input calls the same empty text Empty; here it is merely not a code.
    EXPECT_EQ(parse_pairing_code(""), std::unexpected(E::NotACode));
    // The leading blank is allowed. The x refuses the text although twelve digits with a right
    // check digit stand before it.
    EXPECT_EQ(parse_pairing_code(" 1234-5678-9015x"), std::unexpected(E::NotACode));
    EXPECT_EQ(parse_pairing_code("1234_5678_9015"), std::unexpected(E::NotACode));
    EXPECT_EQ(parse_pairing_code(kCode.substr(0, 11)), std::unexpected(E::NotACode));
}

TEST(PairingInput, EveryWrongCheckDigitIsRefused) {
    // The first eleven digits sum to 45, so only 5 completes a multiple of ten. The other nine
    // must fail as CheckDigit and not as NotACode, since the count of digits is right.
    for (char last = '0'; last <= '9'; ++last) {
        std::string code(kCode.substr(0, 11));
        code += last;
        if (last == '5') {
            EXPECT_TRUE(parse_pairing_code(code).has_value());
        } else {
            EXPECT_EQ(parse_pairing_code(code), std::unexpected(E::CheckDigit)) << code;
        }
    }
}

}  // namespace
}  // namespace corvane::client
