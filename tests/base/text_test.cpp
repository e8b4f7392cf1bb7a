#include <gtest/gtest.h>

#include "corvane/base/text.hpp"

namespace corvane {
namespace {

TEST(Text, TrimsAsciiWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_ascii_whitespace(" \t 10 \r\n"), "10");
    EXPECT_EQ(trim_ascii_whitespace("a b"), "a b");
    EXPECT_EQ(trim_ascii_whitespace(" \n "), "");
}

TEST(Text, HexByteTextsAreTwoLowerCaseDigits) {
    const std::uint8_t bytes[] = {0x00, 0x1B, 0xFF, 0x0A};
    EXPECT_EQ(hex_byte_texts(bytes), (std::vector<std::string>{"00", "1b", "ff", "0a"}));
}

TEST(Text, PicksNamesInTheOrderOfThePositions) {
    const std::vector<std::string> names{"Speakers", "CABLE Input", "Headphones"};
    const std::size_t positions[] = {2, 0, 2};
    EXPECT_EQ(pick_names_by_index(names, positions),
              (std::vector<std::string_view>{"Headphones", "Speakers", "Headphones"}));
}

// A position beyond the list would read outside it: the program stops in every build type.
TEST(TextDeathTest, APositionBeyondTheNamesStopsTheProgram) {
    const std::vector<std::string> names{"Speakers"};
    const std::size_t positions[] = {1};
    EXPECT_DEATH(pick_names_by_index(names, positions), "a broken invariant .*a position beyond the list of names");
}

TEST(Text, LinesSplitAtLineFeedsWithoutTheirEnds) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\r\nb\n", {"a", "b"}},
        {"", {}},
        {"one", {"one"}},
        {"\n\n", {"", ""}},
        {"a\rb\r\n", {"a\rb"}},
        {"last\r", {"last\r"}},
        {"x\n\ny", {"x", "", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_lines(c.text), c.lines) << c.text;
}

TEST(Text, ControlCharactersAreWrittenOut) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"laptop", "laptop"},
        {"pc\n2024-01-01T00:00:00.000000Z  INFO corvane: forged", "pc\\n2024-01-01T00:00:00.000000Z  INFO corvane: forged"},
        {"a\r\tb", "a\\r\\tb"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        // U+009B (CSI) as UTF-8; U+00A0 and U+00E9 are no controls.
        {"\xC2\x9B" "2J \xC2\xA0\xC3\xA9", "\\u009b2J \xC2\xA0\xC3\xA9"},
        {"\xC2", "\xC2"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.escaped;
}

// A log line keeps its order in a terminal: the characters that reorder text are written out,
// right-to-left letters and the joiners of scripts are not.
TEST(Text, LogTextWritesOutTheBidiControlsToo) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"Far\u202eAway", "Far\\u202eAway"},
        {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
        {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
        {"bell\a\u202e\n", "bell\\x07\\u202e\\n"},
        // Hebrew and Arabic letters, the zero-width joiner, U+2065 (none of them) and U+202F stay.
        {"\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"},
        {"a\u200db\u2065c\u202fd", "a\u200db\u2065c\u202fd"},
        // A sequence cut short is no character, and stays as it is.
        {"cut \xE2\x80", "cut \xE2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.text), c.escaped) << c.escaped;
}

}  // namespace
}  // namespace corvane
