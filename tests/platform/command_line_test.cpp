#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/platform/command_line.hpp"

namespace corvane::platform {
namespace {

using Words = std::vector<std::string>;

// How words come out of quote_arg, one case for each rule.
TEST(CommandLine, QuotesAWordOnlyWhereItMust) {
    struct Case {
        const char* what;
        std::string word;
        std::string quoted;
    };
    const Case cases[] = {
        {"a plain word", "run", "run"},
        {"an empty word still counts", "", R"("")"},
        {"a path with a space", R"(C:\Program Files\Corvane\corvane.exe)", R"("C:\Program Files\Corvane\corvane.exe")"},
        {"a tab", "a\tb", "\"a\tb\""},
        {"a space and a final backslash", R"(end with space\)", R"("end with space\\")"},
        {"quotes inside", R"(say "hi")", R"("say \"hi\"")"},
        {"a backslash before a quote", R"(a\"b)", R"("a\\\"b")"},
        {"backslashes without a blank", R"(C:\dir\\)", R"(C:\dir\\)"},
        {"a line feed alone", "two\nlines", "two\nlines"},
        {"a carriage return alone", "a\rb", "a\rb"},
        {"a single quote character", "\"", R"("\"")"},
        {"backslashes before a blank", R"(a\\b c)", R"("a\\b c")"},
        {"several backslashes at the end", R"(two words\\)", R"("two words\\\\")"},
        {"multi-byte characters", "caf\u00e9 \u6771\u4eac", "\"caf\u00e9 \u6771\u4eac\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_arg(c.word), c.quoted) << c.what;
}

// Examples of Microsoft's documentation of how a C program splits its command line: a parser
// written to the Windows rules gives exactly these words.
TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        std::string line;
        Words words;
    };
    const Case cases[] = {
        {R"(prog "abc" d e)", {"prog", "abc", "d", "e"}},
        {R"(prog a\\\b d"e f"g h)", {"prog", R"(a\\\b)", "de fg", "h"}},
        {R"(prog a\\\"b c d)", {"prog", R"(a\"b)", "c", "d"}},
        {R"(prog a\\\\"b c" d e)", {"prog", R"(a\\b c)", "d", "e"}},
        {R"(prog a"b"" c d)", {"prog", R"(ab" c d)"}},
        {"  prog\t\ta  ", {"prog", "a"}},
        {R"("C:\Program Files\x.exe" "")", {R"(C:\Program Files\x.exe)", ""}},
        // The program's own word takes backslashes and quotes as they are.
        {R"(C:\dir\"x y)", {R"(C:\dir\"x)", "y"}},
        {R"("C:\dir\" y)", {R"(C:\dir\)", "y"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

// Every word comes back from the command line unchanged, alone or among others.
TEST(CommandLine, EveryQuotedWordComesBackUnchanged) {
    const Words words{
        "run", "", " ", "\t", "\"", "\\", "\\\\", "\\\"", "a\\", "a\\\\", "a b\\", "a b\\\\", "say \"hi\"",
        "a\\\"b", "\"\"", "x\"\"y", "a\nb", "tab\tand space ", " lead", "trail ", "--state", "C:\\my state\\",
        "\\\\server\\share\\", "caf\u00e9", "\\\" \\\\\" \\", "%PATH% $HOME",
    };
    const auto line = command_line("/opt/Corvane/corvane", words);
    auto expected = Words{"/opt/Corvane/corvane"};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(split_command_line(line), expected) << line;
    for (const auto& word : words) {
        EXPECT_EQ(split_command_line("p " + quote_arg(word)), (Words{"p", word})) << quote_arg(word);
    }
}

TEST(CommandLine, JoinsThePathAndTheWordsWithSingleBlanks) {
    EXPECT_EQ(command_line("/opt/Corvane/corvane", Words{"tray", "--pipe", "CorvaneHost"}),
              "/opt/Corvane/corvane tray --pipe CorvaneHost");
    EXPECT_EQ(command_line("/opt/My Programs/corvane", Words{"run", "a b"}), R"("/opt/My Programs/corvane" run "a b")");
    EXPECT_EQ(command_line("/opt/corvane", Words{}), "/opt/corvane");
    // A path's bytes that are not text show as U+FFFD.
    EXPECT_EQ(command_line(std::string("/opt/co\xffrvane"), Words{"run"}), "/opt/co\ufffdrvane run");
}

}  // namespace
}  // namespace corvane::platform
