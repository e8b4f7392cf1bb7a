/*
 * Holds the saved list of paired devices to an exact JSON text and to strict rules for reading it.
 * saved_devices_text turns the devices into text and parse_saved_devices turns text back into
 * devices or an error, so several tests send a list through both and compare. Two tables drive the
 * reader alone: one pairs texts with the devices they must give, the other lists texts that must
 * be refused.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/host/saved_devices.hpp"

namespace corvane::host {
namespace {

using namespace std::string_view_literals;

// The ids are macros, not constants, so that they join with the neighbouring string literals in
// the expected texts below.
#define ID_A "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"
#define ID_B "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"

// Fixes the layout byte by byte: two spaces per level, members in this order, and no line break
// after the closing bracket.
TEST(SavedDevicesPairedFile, OneDeviceWithItsTimeIsSevenLines) {
    const std::vector<SavedDevice> devices = {{ID_A, "Laptop", 1700000000}};
    EXPECT_EQ(saved_devices_text(devices),
              "[\n"
              "  {\n"
              "    \"device_id\": \"" ID_A "\",\n"
              "    \"name\": \"Laptop\",\n"
              "    \"paired_at\": 1700000000\n"
              "  }\n"
              "]");
}

// A time of 0 is a time and is written; only a missing one drops the line, and the comma after the
// name goes with it.
TEST(SavedDevicesPairedFile, ADeviceWithoutATimeHasNoTimeLine) {
    const std::vector<SavedDevice> devices = {{ID_A, "Laptop", 0}, {ID_B, "Tablet", std::nullopt}};
    EXPECT_EQ(saved_devices_text(devices),
              "[\n"
              "  {\n"
              "    \"device_id\": \"" ID_A "\",\n"
              "    \"name\": \"Laptop\",\n"
              "    \"paired_at\": 0\n"
              "  },\n"
              "  {\n"
              "    \"device_id\": \"" ID_B "\",\n"
              "    \"name\": \"Tablet\"\n"
              "  }\n"
              "]");
}

// An empty list is a good result with no devices, unlike an empty file, which is refused further
// down.
TEST(SavedDevicesPairedFile, AnEmptyListIsTwoBytes) {
    EXPECT_EQ(saved_devices_text({}), "[]");
    const auto read = parse_saved_devices("[]");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
}

TEST(SavedDevicesPairedFile, EscapesNamesAndReadsThemBackUnchanged) {
    const std::string name = "Ann's \"PC\" \\ \b\t\n\f\r\x01\x1f\x7f caf\xc3\xa9 /";
    const std::vector<SavedDevice> devices = {{"x", name, 18446744073709551615u}};
    const std::string text = saved_devices_text(devices);
    EXPECT_EQ(text,
              "[\n"
              "  {\n"
              "    \"device_id\": \"x\",\n"
              "    \"name\": \"Ann's \\\"PC\\\" \\\\ \\b\\t\\n\\f\\r\\u0001\\u001f\x7f caf\xc3\xa9 /\",\n"
              "    \"paired_at\": 18446744073709551615\n"
              "  }\n"
              "]");
    const auto read = parse_saved_devices(text);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, devices);
}

// Neither direction sorts or merges: ID_B stands in the list twice, with different names, and both
// entries come back in place.
TEST(SavedDevicesPairedFile, KeepsTheListOrderAndRepeats) {
    const std::vector<SavedDevice> devices = {{ID_B, "b", 2}, {ID_A, "a", 1}, {ID_B, "b again", 3}};
    const auto read = parse_saved_devices(saved_devices_text(devices));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, devices);
}

// One text and the devices it must give; `what` names the case when a check fails.
struct AcceptedList {
    const char* what;
    const char* text;
    std::vector<SavedDevice> devices;
};

// An unknown member may hold any value and even repeat, as `extra` does, while a repeated known
// member is refused below. The id is not checked for form at this level. The escaped pair d83d,
// de00 joins to U+1F600, which is the four bytes f0 9f 98 80.
const AcceptedList kAcceptedLists[] = {
    {"members in any order", R"([{"name":"n","paired_at":5,"device_id":"d"}])", {{"d", "n", 5}}},
    {"a time of null is none", R"([{"device_id":"d","name":"n","paired_at":null}])", {{"d", "n", std::nullopt}}},
    {"unknown members are skipped", R"([{"device_id":"d","extra":[1,{"y":2}],"extra":0,"name":"n"}])",
     {{"d", "n", std::nullopt}}},
    {"any text is a device id here", R"([{"device_id":"","name":""}])", {{"", "", std::nullopt}}},
    {"white space after the list", "[]\r\n\t ", {}},
    {"an escaped pair of surrogates is one character",
     R"([{"device_id":"d","name":"\ud83d\ude00 \u00e9"}])",
     {{"d", "\xf0\x9f\x98\x80 \xc3\xa9", std::nullopt}}},
};

TEST(SavedDevicesPairedFile, ReadsWhatTheRulesAccept) {
    for (const auto& c : kAcceptedLists) {
        const auto read = parse_saved_devices(c.text);
        ASSERT_TRUE(read) << c.what << ": " << read.error().chain_text();
        EXPECT_EQ(*read, c.devices) << c.what;
    }
}

// The text is a string_view because one case holds a NUL: as a plain C string it would end after
// `[]`, and that is accepted.
struct RefusedList {
    const char* what;
    std::string_view text;
};

// Several rows sit just past a limit: 18446744073709551616 is one more than 64 bits hold, c0 af is
// a two-byte form of a slash, and ed a0 80 encodes the surrogate U+D800.
const RefusedList kRefusedLists[] = {
    {"an empty file", ""},
    {"an object instead of a list", R"({"device_id":"d","name":"n"})"},
    {"the second entry lacks its name", R"([{"device_id":"d","name":"n"},{"device_id":"e"}])"},
    {"an entry lacks its id", R"([{"name":"n"}])"},
    {"a repeated id", R"([{"device_id":"d","device_id":"e","name":"n"}])"},
    {"a repeated name", R"([{"device_id":"d","name":"n","name":"n"}])"},
    {"a repeated time", R"([{"device_id":"d","name":"n","paired_at":1,"paired_at":null}])"},
    {"a null id", R"([{"device_id":null,"name":"n"}])"},
    {"a null name", R"([{"device_id":"d","name":null}])"},
    {"a negative time", R"([{"device_id":"d","name":"n","paired_at":-1}])"},
    {"a time with a fraction", R"([{"device_id":"d","name":"n","paired_at":1.5}])"},
    {"a time past 64 bits", R"([{"device_id":"d","name":"n","paired_at":18446744073709551616}])"},
    {"a time as text", R"([{"device_id":"d","name":"n","paired_at":"1"}])"},
    {"an entry that is not an object", R"([["d","n"]])"},
    {"trailing data", "[]x"},
    {"a second list", "[] []"},
    {"a NUL and text after the list", "[]\0x"sv},
    {"a byte order mark", "\xEF\xBB\xBF[]"},
    {"a truncated file", "[\n  {\n    \"device_id\": \"d\",\n"},
    {"text that is not UTF-8", "[{\"device_id\":\"d\",\"name\":\"\xff\"}]"},
    {"an overlong form", "[{\"device_id\":\"d\",\"name\":\"\xc0\xaf\"}]"},
    {"an encoded surrogate", "[{\"device_id\":\"\xed\xa0\x80\",\"name\":\"n\"}]"},
    {"an escaped lone high surrogate", R"([{"device_id":"d","name":"\ud800x"}])"},
    {"an escaped lone low surrogate", R"([{"device_id":"\udc00","name":"n"}])"},
};

// One bad entry spoils the list: where the second entry lacks its name, the sound first one is not
// handed out either.
TEST(SavedDevicesPairedFile, RefusesTheWholeListForAnyFault) {
    for (const auto& c : kRefusedLists) EXPECT_FALSE(parse_saved_devices(c.text)) << c.what;
}

// The outer list and the device object take two of the 128 levels, so 126 nested lists just fit
// and 127 do not. The depth of 100000 must end in an ordinary refusal rather than exhaust the
// stack.
TEST(SavedDevicesPairedFile, RefusesNestingPast128LevelsInAnUnknownMember) {
    const auto nested = [](std::size_t depth) {
        return R"([{"device_id":"d","name":"n","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}]";
    };
    EXPECT_TRUE(parse_saved_devices(nested(126)));
    EXPECT_FALSE(parse_saved_devices(nested(127)));
    EXPECT_FALSE(parse_saved_devices(nested(100000)));
}

}  // namespace
}  // namespace corvane::host
