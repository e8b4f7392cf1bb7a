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

}  // namespace
}  // namespace corvane
