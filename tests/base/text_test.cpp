#include <gtest/gtest.h>

#include "corvane/base/text.hpp"

namespace corvane {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "corvane=info", true},
        {"two-byte", "\xc3\xa9", true},
        {"three-byte", "\xe2\x82\xac", true},
        {"four-byte, highest code point", "\xf4\x8f\xbf\xbf", true},
        {"lone continuation byte", "\x80", false},
        {"overlong two-byte", "\xc0\xaf", false},
        {"overlong three-byte", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"truncated sequence", "ab\xe2\x82", false},
        {"bad continuation", "\xe2\x28\xa1", false},
        {"latin-1 byte", "caf\xe9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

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

}  // namespace
}  // namespace corvane
