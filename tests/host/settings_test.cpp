/*
 * Pins down the text form of the settings in both directions. settings_file_text must give exact
 * bytes, with a fixed member order and no final line end, while parse_settings is looser about
 * order, white space and unknown members but strict about types, repeats and trailing text. The
 * two tables hold one rule per row, and a loop runs each of them through the parser.
 */
#include <string>

#include <gtest/gtest.h>

#include "state/settings.hpp"

namespace corvane::host {
namespace {

using namespace std::string_view_literals;

// The size adds up line by line, line ends included: 2 + 26 + 28 + 20 + 1 = 77.
TEST(SettingsFile, AllOffIsTheSeventySevenByteFile) {
    const std::string expected =
        "{\n"
        "  \"cover_screens\": false,\n"
        "  \"lock_when_ended\": false,\n"
        "  \"idle_minutes\": 0\n"
        "}";
    EXPECT_EQ(expected.size(), 77u);
    EXPECT_EQ(settings_file_text(Settings{}), expected);
}

// 4294967295 is the largest 32-bit value. The writer puts it out unchanged: the cut to one day
// belongs to SettingsFile::save, not to the text form.
TEST(SettingsFile, WritesEveryMemberInOrder) {
    EXPECT_EQ(settings_file_text({.cover_screens = true, .lock_when_ended = true, .idle_minutes = 4294967295}),
              "{\n"
              "  \"cover_screens\": true,\n"
              "  \"lock_when_ended\": true,\n"
              "  \"idle_minutes\": 4294967295\n"
              "}");
}

// The settings are listed in member order: cover_screens, lock_when_ended, idle_minutes. Members
// absent from the text are expected as false, false and 0.
struct AcceptedSettings {
    const char* what;
    const char* text;
    Settings settings;
};

const AcceptedSettings kAcceptedSettings[] = {
    {"an empty object is every default", "{}", {}},
    {"the file as written", "{\n  \"cover_screens\": true,\n  \"lock_when_ended\": true,\n  \"idle_minutes\": 7\n}",
     {true, true, 7}},
    {"missing members take their defaults", R"({"idle_minutes":10,"cover_screens":true})", {true, false, 10}},
    {"any order", R"({"idle_minutes":1,"lock_when_ended":true,"cover_screens":false})", {false, true, 1}},
    {"an unknown member is skipped whatever it holds", R"({"cover_screens":true,"colour":{"a":[1,null]}})",
     {true, false, 0}},
    {"an unknown member may repeat", R"({"x":1,"x":2,"idle_minutes":3})", {false, false, 3}},
    {"the largest idle limit is read as it stands", R"({"idle_minutes":4294967295})", {false, false, 4294967295}},
    {"a final line end", "{}\n", {}},
    {"blank lines and CR LF", "{}\r\n\r\n \t\n", {}},
    {"white space before the object", " \n{}", {}},
};

TEST(SettingsFile, ReadsWhatTheRulesAccept) {
    for (const auto& c : kAcceptedSettings) {
        const auto settings = parse_settings(c.text);
        // A refused text has no settings to compare, so the assertion ends the test here and
        // prints the parser's reason.
        ASSERT_TRUE(settings) << c.what << ": " << settings.error().chain_text();
        EXPECT_EQ(*settings, c.settings) << c.what;
    }
}

// The text is a string_view, unlike in the accepted table, because one row holds a NUL: a plain C
// string would end there and reach the parser as the valid "{}".
struct RefusedSettings {
    const char* what;
    std::string_view text;
};

// The numeric rows sit right at the edges: 4294967296 is one more than 32 bits hold, and 10.0 is
// refused although its value is whole, because the way the number is written counts too.
const RefusedSettings kRefusedSettings[] = {
    {"an empty file", ""},
    {"only white space", " \n"},
    {"a repeated member", R"({"cover_screens":true,"cover_screens":false})"},
    {"a repeated idle limit, even with equal values", R"({"idle_minutes":5,"idle_minutes":5})"},
    {"null for a choice", R"({"cover_screens":null})"},
    {"null for the idle limit", R"({"idle_minutes":null})"},
    {"a negative idle limit", R"({"idle_minutes":-1})"},
    {"an idle limit past 32 bits", R"({"idle_minutes":4294967296})"},
    {"an idle limit with a fraction", R"({"idle_minutes":1.5})"},
    {"a whole idle limit written with a fraction", R"({"idle_minutes":10.0})"},
    {"an idle limit written with an exponent", R"({"idle_minutes":1e2})"},
    {"a choice written as a number", R"({"lock_when_ended":1})"},
    {"a choice written as text", R"({"lock_when_ended":"true"})"},
    {"a character after the object", "{}x"},
    {"a second object", "{}{}"},
    {"a second object after a line end", "{}\n{}"},
    {"a NUL after the object", "{}\0"sv},
    {"an array", "[]"},
    {"null", "null"},
    {"an unfinished object", R"({"cover_screens":true)"},
    {"a line end inside the text before the object ends", "{\"cover_screens\"\n"},
};

TEST(SettingsFile, RefusesWhatTheRulesRefuse) {
    for (const auto& c : kRefusedSettings) EXPECT_FALSE(parse_settings(c.text)) << c.what;
}

}  // namespace
}  // namespace corvane::host
