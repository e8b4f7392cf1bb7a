/*
 * Holds write_command and parse_command to literal request lines, with no pipe or running host
 * involved. One table pairs commands with their exact text and is run in both directions, so the
 * writer and the reader cannot drift apart unnoticed. Two further tables go through the reader
 * alone: one lists input it must take although write_command would not produce it, the other input
 * it must turn down. A change to the request format therefore starts in these tables, and the
 * loops below them stay as they are.
 */
#include <string>

#include <gtest/gtest.h>

#include "control/control_command.hpp"

namespace corvane::host {
namespace {

// A macro and not a constant, because adjacent string literals are joined at compile time: each
// raw string stops before the id and a new one starts after it.
#define ID "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"

// The text carries no line end, since the writer is compared with it as it stands and the reading
// test appends its own.
struct Golden {
    Command command;
    const char* text;
};

// Every variant, written out by hand from the request format.
const Golden kGolden[] = {
    {command::State{}, R"({"t":"state"})"},
    {command::BeginPairing{}, R"({"t":"begin_pairing"})"},
    {command::BeginPairing{.by = Asker::Tray}, R"({"t":"begin_pairing","by":"tray"})"},
    {command::BeginPairing{.by = Asker::Window}, R"({"t":"begin_pairing","by":"window"})"},
    {command::ShowPairing{}, R"({"t":"show_pairing"})"},
    {command::ShowPairing{.by = Asker::Window}, R"({"t":"show_pairing","by":"window"})"},
    {command::CancelPairing{}, R"({"t":"cancel_pairing"})"},
    {command::Approve{ID}, R"({"t":"approve","device_id":")" ID R"("})"},
    {command::Deny{ID}, R"({"t":"deny","device_id":")" ID R"("})"},
    {command::Forget{ID}, R"({"t":"forget","device_id":")" ID R"("})"},
    {command::Disconnect{}, R"({"t":"disconnect"})"},
    {command::Disconnect{.by = Asker::Tray}, R"({"t":"disconnect","by":"tray"})"},
    {command::Quit{}, R"({"t":"quit"})"},
    {command::Restart{}, R"({"t":"restart"})"},
    {command::Settings{{.cover_screens = true, .lock_when_ended = false, .idle_minutes = 1440}},
     R"({"t":"settings","settings":{"cover_screens":true,"lock_when_ended":false,"idle_minutes":1440}})"},
};

// The comparison is byte for byte, so the order of members counts, and so does leaving out a
// default: BeginPairing{} must write no "by" at all, while Asker::Tray must write "by":"tray".
TEST(ControlCommand, WritesEveryVariantToItsLine) {
    for (const auto& g : kGolden) EXPECT_EQ(write_command(g.command), g.text);
}

// Trailing spaces, tabs and carriage returns are tried as well as the bare line feed, and the
// command read must be equal in all its fields, not just of the same variant.
TEST(ControlCommand, ReadsEveryVariantWithAndWithoutTheLineEnd) {
    for (const auto& g : kGolden) {
        for (const std::string end : {"", "\n", "\r\n", " \t\n"}) {
            const auto read = parse_command(g.text + end);
            ASSERT_TRUE(read) << g.text << ": " << read.error().chain_text();
            EXPECT_EQ(*read, g.command) << g.text;
        }
    }
}

TEST(ControlCommand, EscapesAnIdSoTheLineHoldsNoRawLineEnd) {
    EXPECT_EQ(write_command(command::Forget{"a\nb\"c"}), R"({"t":"forget","device_id":"a\nb\"c"})");
}

struct Accepted {
    const char* what;
    const char* text;
    Command command;
};

// These fix how lenient the reader is: members a variant does not read are skipped whatever their
// kind, missing settings become false or zero, and an unknown asker counts as none.
// {"idle_minutes":3} thus reads as {false, false, 3}.
const Accepted kAccepted[] = {
    {"the id before the tag", R"({"device_id":"d","t":"approve"})", command::Approve{"d"}},
    {"state with members of any kind", R"({"x":[1,{"y":null}],"t":"state","device_id":5,"t2":"quit"})",
     command::State{}},
    {"a variant without fields ignores a repeated member", R"({"t":"quit","a":1,"a":2})", command::Quit{}},
    {"approve with an extra member", R"({"t":"approve","device_id":"d","extra":true})", command::Approve{"d"}},
    {"any text as the id", R"({"t":"deny","device_id":""})", command::Deny{""}},
    {"settings with missing choices", R"({"settings":{"idle_minutes":3},"t":"settings"})",
     command::Settings{{false, false, 3}}},
    {"settings with an empty object", R"({"t":"settings","settings":{}})", command::Settings{}},
    {"a null asker", R"({"t":"begin_pairing","by":null})", command::BeginPairing{}},
    {"an asker of a later build", R"({"t":"disconnect","by":"phone"})", command::Disconnect{}},
    {"an asker where none is read", R"({"t":"quit","by":"window"})", command::Quit{}},
};

TEST(ControlCommand, ReadsWhatTheRulesAccept) {
    for (const auto& c : kAccepted) {
        const auto read = parse_command(c.text);
        ASSERT_TRUE(read) << c.what << ": " << read.error().chain_text();
        EXPECT_EQ(*read, c.command) << c.what;
    }
}

struct Refused {
    const char* what;
    const char* text;
};

// The strict side: a member that is read must be there once and have the right kind, so an empty
// id passes above while a null or repeated one fails here. 4294967296 is 2^32, one more than 32
// unsigned bits hold. The bytes c0 af sit in a member that would be ignored, which shows that the
// encoding is checked there too.
const Refused kRefused[] = {
    {"an empty request", ""},
    {"a line end alone", "\n"},
    {"tags are case-sensitive", R"({"t":"State"})"},
    {"a tag that names nothing", R"({"t":"reboot"})"},
    {"no tag", R"({"device_id":"d"})"},
    {"two tags", R"({"t":"state","t":"state"})"},
    {"a tag that is not text", R"({"t":1})"},
    {"a null tag", R"({"t":null})"},
    {"approve without an id", R"({"t":"approve"})"},
    {"forget with two ids", R"({"t":"forget","device_id":"a","device_id":"b"})"},
    {"deny with a null id", R"({"t":"deny","device_id":null})"},
    {"an id that is not text", R"({"t":"forget","device_id":7})"},
    {"settings without settings", R"({"t":"settings"})"},
    {"an asker that is not text", R"({"t":"begin_pairing","by":5})"},
    {"settings twice", R"({"t":"settings","settings":{},"settings":{}})"},
    {"null settings", R"({"t":"settings","settings":null})"},
    {"settings that are not an object", R"({"t":"settings","settings":[]})"},
    {"a repeated choice inside the settings",
     R"({"t":"settings","settings":{"cover_screens":true,"cover_screens":true}})"},
    {"an idle limit out of range", R"({"t":"settings","settings":{"idle_minutes":4294967296}})"},
    {"a second object on the same line", "{\"t\":\"state\"} {\"t\":\"quit\"}\n"},
    {"a second object after the line end", "{\"t\":\"state\"}\n{\"t\":\"quit\"}\n"},
    {"anything but white space after the object", "{\"t\":\"state\"}\nx"},
    {"an array with the tag", R"(["state"])"},
    {"text that is not UTF-8", "{\"t\":\"state\",\"x\":\"\xc0\xaf\"}"},
    {"an unfinished object", R"({"t":"state")"},
};

TEST(ControlCommand, RefusesWhatTheRulesRefuse) {
    for (const auto& c : kRefused) EXPECT_FALSE(parse_command(c.text)) << c.what;
}

}  // namespace
}  // namespace corvane::host
