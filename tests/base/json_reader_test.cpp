/*
 * Checks that JSON text is read strictly: one value, valid UTF-8, limited nesting and nothing but
 * white space around it. The reader of plain values either refuses repeated keys or lets the last
 * one win, while the document reader keeps them for repeats_a_key to find. Refusals are checked by
 * their exact message and by their kind.
 */
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/json_reader.hpp"

namespace corvane::json {
namespace {

using namespace std::string_literals;

// For `levels` above zero this is valid JSON exactly that many arrays deep: nested(3) is `[[[]]]`.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, TakesOneValueWithWhiteSpaceAroundItAndNothingElse) {
    const ReadRules rules{.max_depth = 8, .repeated_keys = RepeatedKeys::Refuse};
    struct Case {
        const char* what;
        std::string text;
        bool reads;
    };
    // Texts with a NUL inside need the `s` suffix: from a plain literal, std::string would stop at
    // the NUL, and `{}` followed by a NUL would become the valid text `{}`.
    const Case cases[] = {
        {"an object", R"({"a":[1,"b",null,true]})", true},
        {"white space around it", " \t\r\n{}\n ", true},
        {"a bare number", "5", true},
        {"nothing", "", false},
        {"only white space", "  ", false},
        {"a second value", "{} {}", false},
        {"a character after it", "{}x", false},
        {"a form feed after it", "{}\f", false},
        {"a NUL after it", "{}\0"s, false},
        {"a NUL and more after it", "{\"t\":1}\0garbage"s, false},
        {"a NUL before it", "\0{}"s, false},
        {"a byte order mark before it", "\xEF\xBB\xBF{}", false},
        {"a string that is not UTF-8", "[\"\xff\"]", false},
        {"a lone surrogate escape", R"(["\ud800"])", false},
        {"8 levels", nested(8), true},
        {"9 levels", nested(9), false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_json(c.text, rules).has_value(), c.reads) << c.what;
}

TEST(JsonReader, RepeatedKeysFollowTheReadersRule) {
    const std::string text = R"({"a":1,"b":{"c":[{"d":2,"d":3}]},"a":4})";
    const auto refused = read_json(text, {.max_depth = 8, .repeated_keys = RepeatedKeys::Refuse});
    ASSERT_FALSE(refused.has_value());
    // Both `d` and `a` repeat, but reading from left to right meets the second `d` before the
    // second `a`, so `d` is named.
    EXPECT_EQ(refused.error().message(), "the key `d` is given twice");
    EXPECT_FALSE(read_json(R"({"a":1,"a":1})", {.max_depth = 8, .repeated_keys = RepeatedKeys::Refuse}));
    // A key counts as repeated only within one object; `x` in two sibling objects is accepted.
    EXPECT_TRUE(read_json(R"({"a":{"x":1},"b":{"x":2}})", {.max_depth = 8, .repeated_keys = RepeatedKeys::Refuse}));

    const auto last = read_json(text, {.max_depth = 8, .repeated_keys = RepeatedKeys::LastWins});
    ASSERT_TRUE(last.has_value());
    // The later values 4 and 3 replace 1 and 2, at the outer level and inside the array alike.
    EXPECT_EQ(last->dump(), R"({"a":4,"b":{"c":[{"d":3}]}})");

    const auto kept = read_document(text, 8);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->dump(), R"({"a":1,"b":{"c":[{"d":2,"d":3}]},"a":4})");
    EXPECT_TRUE(repeats_a_key(*kept));
    EXPECT_TRUE(repeats_a_key(*read_document(R"([{"x":{"d":2,"d":3}}])", 8)));
    EXPECT_FALSE(repeats_a_key(*read_document(R"({"a":{"x":1},"b":[{"x":2},{"x":3}]})", 8)));
}

TEST(JsonReader, FaultsAreDescribedAsTheLibraryDescribesThem) {
    const ReadRules rules{.max_depth = 4, .repeated_keys = RepeatedKeys::LastWins};
    EXPECT_EQ(read_json("{}x", rules).error().message(),
              "parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: "
              "'{}x'; expected end of input");
    EXPECT_EQ(read_json("{\n}\0x"s, rules).error().message(),
              "parse error at line 2, column 2: syntax error while parsing value - unexpected NUL byte; expected "
              "end of input");
    EXPECT_EQ(read_json("\xEF\xBB\xBF{}", rules).error().message(),
              "parse error at line 1, column 1: syntax error while parsing value - unexpected byte order mark");
    EXPECT_EQ(read_json(nested(5), rules).error().message(), "nested deeper than 4 levels");
}

TEST(JsonReader, TellsWhatKindOfFaultRefusedTheText) {
    struct Case {
        const char* what;
        std::string text;
        RefusalKind kind;
    };
    // What separates the first two kinds is whether a whole value was read before the fault: `[]
    // []` and `5 x` have one, `[1,` does not.
    const Case cases[] = {
        {"nothing", "", RefusalKind::Malformed},
        {"an unclosed array", "[1,", RefusalKind::Malformed},
        {"a byte order mark before it", "\xEF\xBB\xBF{}", RefusalKind::Malformed},
        {"a string that is not UTF-8", "[\"\xff\"]", RefusalKind::Malformed},
        {"a character after it", "{}x", RefusalKind::TextAfterValue},
        {"a second value", "[] []", RefusalKind::TextAfterValue},
        {"a bare number and a letter", "5 x", RefusalKind::TextAfterValue},
        {"a NUL and more after it", "{}\0garbage"s, RefusalKind::TextAfterValue},
        {"5 levels", nested(5), RefusalKind::TooDeep},
    };
    for (const auto& c : cases) {
        const auto read = read_document_or_refusal(c.text, 4);
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_EQ(read.error().kind, c.kind) << c.what;
        // The error is the one read_document gives.
        EXPECT_EQ(read.error().error, read_document(c.text, 4).error()) << c.what;
    }
    // A document keeps repeats, so only the strict value reader refuses them.
    EXPECT_TRUE(read_document_or_refusal(R"({"a":1,"a":2})", 4).has_value());
}

TEST(JsonReader, DeepTextIsRefusedWithoutReadingItAll) {
    // The first text opens 1048576 arrays and closes none; the second, 524288 levels deep, is
    // balanced, so its depth alone refuses it. A reader that recursed per level without a limit
    // could run out of stack on either.
    EXPECT_FALSE(read_json(std::string(1 << 20, '['), {.max_depth = 128}).has_value());
    EXPECT_FALSE(read_document(nested(1 << 19), 128).has_value());
}

}  // namespace
}  // namespace corvane::json
