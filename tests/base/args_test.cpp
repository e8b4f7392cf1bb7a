/*
 * Checks the helpers that read flags and options from a list of command-line words. Words are
 * compared whole and with case, and an option's value is the word after its first occurrence. The
 * typed readers build on that with two levels of result: an error for a value that cannot be used,
 * and an empty optional for an option that is absent or has no word after it.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "corvane/base/args.hpp"

namespace corvane {
namespace {

using W = std::vector<std::string>;

TEST(Args, HasFlagMatchesWholeWordsAnywhere) {
    const W words{"--state", "--no-tray", "x"};
    EXPECT_TRUE(has_flag(words, "--no-tray"));
    EXPECT_TRUE(has_flag(words, "x"));
    EXPECT_FALSE(has_flag(words, "--no"));
    EXPECT_FALSE(has_flag(words, "--NO-TRAY"));
    EXPECT_FALSE(has_flag(W{}, "--no-tray"));
}

// The word after the option is taken as it is, even when it starts with dashes. An empty word is a
// value and must stay distinct from nullopt.
TEST(Args, OptionValue) {
    struct Case {
        const char* what;
        W words;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"value after the option", {"--name", "Den"}, "Den"},
        {"first occurrence counts", {"--name", "a", "--name", "b"}, "a"},
        {"value may look like an option", {"--name", "--pair"}, "--pair"},
        {"empty value", {"--name", ""}, ""},
        {"option as the last word", {"x", "--name"}, std::nullopt},
        {"last word, though it appeared earlier as a value", {"--name", "--name"}, "--name"},
        {"absent", {"--names", "x"}, std::nullopt},
        {"case matters", {"--Name", "x"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(option_value(c.words, "--name"), c.value) << c.what;
}

TEST(Args, NumberOption) {
    struct Case {
        const char* what;
        W words;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"first occurrence counts", {"--fps", "30", "--fps", "60"}, 30},
        {"fraction", {"--fps", "2.5"}, 2.5},
        {"negative", {"--fps", "-3"}, -3},
        {"exponent", {"--fps", "1e3"}, 1000},
        {"infinity in capitals", {"--fps", "INF"}, std::numeric_limits<double>::infinity()},
        {"last word counts as absent", {"--fps"}, std::nullopt},
        {"absent", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = number_option(c.words, "--fps");
        // This checks only that reading succeeded. Absent options pass it too, with an empty
        // optional inside, which the next comparison covers.
        ASSERT_TRUE(value) << c.what;
        EXPECT_EQ(*value, c.value) << c.what;
    }
}

TEST(Args, NumberOptionFailsWithTheOptionWordOverTheReadersReason) {
    // In the first case --quiet is taken as the value of --fps, so it fails as a number and is not
    // treated as a missing value.
    for (const W& words : {W{"--fps", "--quiet"}, W{"--fps", ""}, W{"--fps", "sixty"}}) {
        const auto value = number_option(words, "--fps");
        ASSERT_FALSE(value) << words[1];
        EXPECT_EQ(value.error().message(), "--fps takes a number");
        EXPECT_EQ(value.error().causes().size(), 1u);
    }
}

// number_option accepts infinity, so this stricter reader is needed where a value must be finite.
// 1e999 is too large for a double and is refused in the same way, with the text as typed in the
// message.
TEST(Args, FiniteNumberOptionRefusesInfinitiesAndNan) {
    EXPECT_EQ(finite_number_option(W{"--exit-after", "2.5"}, "--exit-after").value(), 2.5);
    EXPECT_EQ(finite_number_option(W{}, "--exit-after").value(), std::nullopt);
    for (const char* text : {"inf", "-Infinity", "nan", "1e999"}) {
        const auto value = finite_number_option(W{"--exit-after", text}, "--exit-after");
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().chain_text(), fmt::format("--exit-after takes a number: `{}` is not a finite number", text));
    }
}

// Only the exact lower-case words count. An empty value is an error, while the option as the last
// word counts as absent.
TEST(Args, OnOffOption) {
    EXPECT_EQ(on_off_option(W{"--cover-screens", "on"}, "--cover-screens").value(), true);
    EXPECT_EQ(on_off_option(W{"--cover-screens", "off"}, "--cover-screens").value(), false);
    EXPECT_EQ(on_off_option(W{"--cover-screens"}, "--cover-screens").value(), std::nullopt);
    for (const char* text : {"On", "OFF", "", "yes", "1"}) {
        const auto value = on_off_option(W{"--cover-screens", text}, "--cover-screens");
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().message(), fmt::format("--cover-screens is on or off, not {}", text));
        // The message already names the refused word, so there is no deeper cause beneath it,
        // unlike the number options.
        EXPECT_TRUE(value.error().causes().empty());
    }
}

}  // namespace
}  // namespace corvane
