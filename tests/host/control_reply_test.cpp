/*
 * Pins the JSON text of a snapshot and of the reply that carries one, in both directions. A filled
 * and an empty snapshot each exist as a value and as hand-written text; writing tests compare the
 * writer's output with the text, and reading tests parse the same text back to the value.
 * Variations on a minimal set of members run through two tables, one of texts the reader must
 * accept with the value expected, one of texts it must refuse. The reply tests then embed the same
 * two texts as the state member, so a change to the snapshot format shows up there too.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "control/control_reply.hpp"

namespace corvane::host {
namespace {

#define HOST_ID "9f3c1a7e0b5d42c8a6e1f0d3b7c95a2e4d8f6b1c3a5e7092f4b6d8e0a2c4e6f8"
#define ID_A "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"
// Used twice in the full snapshot, for the paired Tablet and for the pending request from Phone:
// the writer and reader handle the two places separately and do not mind the shared id.
#define ID_B "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"

// Every member present.
Snapshot full_snapshot() {
    // Designated initializers must follow the order in which Snapshot declares its members, so
    // moving a member there means moving it here. The two paired devices complement each other:
    // Laptop has a time and no not-saved text, Tablet has the text and no time, so each optional
    // part of a device is covered both present and absent.
    return Snapshot{
        .host_name = "Desk PC",
        .device_id = HOST_ID,
        .service_url = "wss://signal.example.net",
        .as_service = true,
        .program = "1700000000123456789-5242880",
        .service_connected = false,
        .service_error = "the service is unreachable: timed out",
        .sessions = 1,
        .pairing_open = true,
        .source = "display",
        .input = "inject",
        .session = SessionInfo{.client_name = "Laptop",
                               .path = "direct (LAN)",
                               .paused = false,
                               .stream = StreamInfo{.width = 2560,
                                                    .height = 1440,
                                                    .source = "display",
                                                    .display = 1,
                                                    .bitrate = 20000000,
                                                    .fps = 59.94,
                                                    .kbps = 18250.5},
                               .rtt_ms = 12,
                               .client_fps = 60.0,
                               .client_decode_ms = 2.25,
                               .client_frame_age_ms = 31.5},
        .paired = {{ID_A, "Laptop", 1700000000},
                   {ID_B, "Tablet", std::nullopt,
                    "Tablet stays paired only until this host ends: could not save the paired devices: disk full"}},
        .may_manage = true,
        .pairing_link = "corvane://pair?v=1&host=" HOST_ID,
        .request = Request{ID_B, "Phone", "042917", 59},
        .log = {"2024-01-01T10:00:00Z INFO vererav::host: started", "a \"quoted\" line"},
        .settings = {.cover_screens = true, .lock_when_ended = false, .idle_minutes = 30},
        .can_cover = true,
        .privacy_problem = "the screens could not be covered",
        .paired_problem = "Tablet stays paired only until this host ends: could not save the paired devices: disk full",
    };
}

// Must describe exactly the value of full_snapshot(); change both together. The session line uses
// the delimiter j because its text contains a closing parenthesis followed by a quote, after
// "direct (LAN)", which would end a plain raw literal early. Backslashes in raw literals stay as
// they are, so the quoted log line holds the JSON escapes the writer must produce.
const std::string kFullText =
    R"({"host_name":"Desk PC","device_id":")" HOST_ID R"(","service_url":"wss://signal.example.net",)"
    R"("as_service":true,"program":"1700000000123456789-5242880","service_connected":false,)"
    R"("service_error":"the service is unreachable: timed out","sessions":1,"pairing_open":true,)"
    R"("source":"display","input":"inject",)"
    R"j("session":{"client_name":"Laptop","path":"direct (LAN)","paused":false,)j"
    R"("stream":{"width":2560,"height":1440,"source":"display","display":1,"bitrate":20000000,)"
    R"("fps":59.94,"kbps":18250.5},"rtt_ms":12,"client_fps":60.0,"client_decode_ms":2.25,)"
    R"("client_frame_age_ms":31.5},)"
    R"("paired":[{"device_id":")" ID_A R"(","name":"Laptop","paired_at":1700000000},)"
    R"({"device_id":")" ID_B R"(","name":"Tablet",)"
    R"("not_saved":"Tablet stays paired only until this host ends: could not save the paired devices: disk full"}],)"
    R"("may_manage":true,)"
    R"("pairing_link":"corvane://pair?v=1&host=)" HOST_ID R"(",)"
    R"("request":{"device_id":")" ID_B R"(","name":"Phone","code":"042917","seconds_left":59},)"
    R"("log":["2024-01-01T10:00:00Z INFO vererav::host: started","a \"quoted\" line"],)"
    R"("settings":{"cover_screens":true,"lock_when_ended":false,"idle_minutes":30},)"
    R"("can_cover":true,"privacy_problem":"the screens could not be covered",)"
    R"("paired_problem":"Tablet stays paired only until this host ends: could not save the paired devices: disk full"})";

// The empty snapshot: only what is always written.
const std::string kEmptyText =
    R"({"host_name":"","device_id":"","service_url":"","as_service":false,"service_connected":false,)"
    R"("sessions":0,"pairing_open":false,"source":"","input":"","paired":[],"may_manage":false,)"
    R"("settings":{"cover_screens":false,"lock_when_ended":false,"idle_minutes":0},"can_cover":false})";

// Compares whole strings, so a moved member, an extra space or 60 in place of 60.0 fails.
TEST(ControlReplySnapshot, WritesEveryMemberInOrder) { EXPECT_EQ(write_snapshot(full_snapshot()), kFullText); }

// Empty is not the same as left out: empty strings, zeros, false flags and the paired list as []
// are still written, while the empty log and the unset optional members vanish.
TEST(ControlReplySnapshot, LeavesOutWhatIsEmptyOrAbsent) { EXPECT_EQ(write_snapshot(empty_snapshot()), kEmptyText); }

// Client figures are left out one by one: client_fps is set and written, while the unset decode
// time and frame age leave no member behind, not even a null. Zero is a value, so kbps appears as
// 0.0. The round trip of 4294967295 is the largest unsigned 32-bit number and must not turn
// negative.
TEST(ControlReplySnapshot, WritesASessionWithOnlyTheClientsFrameRate) {
    Snapshot snapshot;
    snapshot.session = SessionInfo{.client_name = "c",
                                   .path = "relay",
                                   .paused = true,
                                   .stream = StreamInfo{1, 2, "test-pattern", 0, 3, 30.0, 0.0},
                                   .rtt_ms = 4294967295,
                                   .client_fps = 24.0};
    const std::string expected =
        R"({"host_name":"","device_id":"","service_url":"","as_service":false,"service_connected":false,)"
        R"("sessions":0,"pairing_open":false,"source":"","input":"",)"
        R"("session":{"client_name":"c","path":"relay","paused":true,)"
        R"("stream":{"width":1,"height":2,"source":"test-pattern","display":0,"bitrate":3,"fps":30.0,"kbps":0.0},)"
        R"("rtt_ms":4294967295,"client_fps":24.0},)"
        R"("paired":[],"may_manage":false,)"
        R"("settings":{"cover_screens":false,"lock_when_ended":false,"idle_minutes":0},"can_cover":false})";
    EXPECT_EQ(write_snapshot(snapshot), expected);
}

// Goes to the ends of the signed 64-bit range for height and bitrate. These must not pass through
// a double on the way, which would turn 9223372036854775807 into 9223372036854775808.
TEST(ControlReplySnapshot, WritesNegativeAndLargeNumbersAsTheyAre) {
    Snapshot snapshot;
    snapshot.session = SessionInfo{.client_name = "c",
                                   .path = "loopback",
                                   .stream = StreamInfo{-1, std::numeric_limits<std::int64_t>::min(), "s",
                                                        4294967295, std::numeric_limits<std::int64_t>::max(),
                                                        0.1, 1e21}};
    const auto text = write_snapshot(snapshot);
    // Looks only for the stream's part of the text, since the members around it are pinned by the
    // other tests. Doubles take their short form: 0.1 stays 0.1 and 1e21 becomes 1e+21.
    EXPECT_NE(text.find(R"("stream":{"width":-1,"height":-9223372036854775808,"source":"s","display":4294967295,)"
                        R"("bitrate":9223372036854775807,"fps":0.1,"kbps":1e+21})"),
              std::string::npos)
        << text;
    const auto read = read_snapshot(text);
    // An ASSERT, here and in the tests below, because it leaves the test when reading failed; the
    // next line dereferences the result.
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, snapshot);
}

// Together with WritesEveryMemberInOrder this proves that nothing in the full snapshot is lost or
// altered on the way through text.
TEST(ControlReplySnapshot, ReadsTheFullTextBack) {
    const auto read = read_snapshot(kFullText);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, full_snapshot());
}

// Expects a default-built Snapshot, so members missing from the text must read as exactly what a
// new Snapshot holds.
TEST(ControlReplySnapshot, ReadsTheEmptyTextBack) {
    const auto read = read_snapshot(kEmptyText);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, Snapshot{});
}

// JSON has no notation for NaN or infinity. Writing still succeeds and puts null, but a stream's
// fps must be a number, so the reader refuses the whole snapshot rather than inventing a rate. The
// optional client_fps differs: there null means absent.
TEST(ControlReplySnapshot, ANonFiniteRateIsWrittenAsNullWhichReadersRefuse) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Snapshot snapshot;
        snapshot.session = SessionInfo{.client_name = "c", .path = "relay", .stream = StreamInfo{.fps = bad}};
        const auto text = write_snapshot(snapshot);
        EXPECT_NE(text.find(R"("fps":null)"), std::string::npos) << text;
        EXPECT_FALSE(read_snapshot(text));
    }
}

// The always-written members of a snapshot, for readers' cases that add one member.
#define REQUIRED                                                                          \
    R"("host_name":"h","device_id":"d","service_url":"u","as_service":false,)"            \
    R"("service_connected":true,"sessions":2,"pairing_open":false,"source":"display",)" \
    R"("input":"dry-run","paired":[],"may_manage":false)"

// The value that "{" REQUIRED "}" reads to, and the starting point for the expected values below;
// keep it in step with the macro. The false flags and the empty paired list of the macro are not
// named here because they equal the defaults.
Snapshot required_snapshot() {
    return Snapshot{.host_name = "h",
                    .device_id = "d",
                    .service_url = "u",
                    .service_connected = true,
                    .sessions = 2,
                    .source = "display",
                    .input = "dry-run"};
}

// The reader asks for less than the writer gives: settings and can_cover are written even for an
// empty snapshot, yet a text without them is read with their defaults.
TEST(ControlReplySnapshot, ReadsDefaultsForWhatMayBeMissing) {
    const auto read = read_snapshot("{" REQUIRED "}");
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, required_snapshot());
}

// One text the reader must accept, with its expected value given as a difference from
// required_snapshot().
struct AcceptedReply {
    const char* what;
    const char* text;
    // Edits a fresh required_snapshot() into the expected value. It is a plain function pointer,
    // so the lambdas in the table cannot capture anything.
    void (*change)(Snapshot&);
};

// The first entry changes nothing: for those six members null reads the same as absent. That
// leniency does not reach program, log, settings or can_cover, whose nulls are in the refused
// table.
const AcceptedReply kAcceptedReplies[] = {
    {"the six optional members as null",
     "{" REQUIRED
     R"(,"service_error":null,"session":null,"pairing_link":null,"request":null,"privacy_problem":null,)"
     R"("paired_problem":null})",
     [](Snapshot&) {}},
    {"unknown members at every level",
     "{" REQUIRED
     R"(,"new":{"x":1},"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":0,"more":[],)"
     R"("stream":{"width":1,"height":1,"source":"s","display":0,"bitrate":0,"fps":60,"kbps":1,"codec":"hevc"}}})",
     [](Snapshot& s) {
         // Nothing of "new", "more" or "codec" shows in the expected value: unknown members are
         // skipped at the top, in the session and in the stream, which lets a newer writer add
         // members.
         s.session = SessionInfo{.client_name = "c", .path = "relay", .stream = StreamInfo{1, 1, "s", 0, 0, 60.0, 1.0}};
     }},
    {"a session without stream or figures",
     "{" REQUIRED R"(,"session":{"client_name":"c","path":"relay","paused":true,"rtt_ms":5}})",
     [](Snapshot& s) { s.session = SessionInfo{.client_name = "c", .path = "relay", .paused = true, .rtt_ms = 5}; }},
    {"null stream and figures",
     "{" REQUIRED
     R"(,"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":0,"stream":null,"client_fps":null,)"
     R"("client_decode_ms":null,"client_frame_age_ms":null}})",
     [](Snapshot& s) { s.session = SessionInfo{.client_name = "c", .path = "relay"}; }},
    {"a request of 4294967295 seconds",
     "{" REQUIRED R"(,"request":{"device_id":"d","name":"n","code":"1","seconds_left":4294967295}})",
     [](Snapshot& s) { s.request = Request{"d", "n", "1", 4294967295}; }},
    {"log lines and settings", "{" REQUIRED R"(,"log":["a","b"],"settings":{"lock_when_ended":true},"can_cover":true})",
     [](Snapshot& s) {
         s.log = {"a", "b"};
         // The text gives only this one setting; the other two keep their defaults, so a partial
         // settings object is accepted.
         s.settings.lock_when_ended = true;
         s.can_cover = true;
     }},
};

TEST(ControlReplySnapshot, ReadsWhatTheRulesAccept) {
    for (const auto& c : kAcceptedReplies) {
        const auto read = read_snapshot(c.text);
        ASSERT_TRUE(read) << c.what << ": " << read.error().chain_text();
        // Built anew for each entry, so one entry's change does not carry over into the next.
        auto expected = required_snapshot();
        c.change(expected);
        EXPECT_EQ(*read, expected) << c.what;
    }
}

// Whole numbers without a decimal point must be taken where a double is expected, even one too
// large for a signed 64-bit integer.
TEST(ControlReplySnapshot, ReadsAWholeFrameRateAsANumber) {
    const auto read = read_snapshot(
        "{" REQUIRED
        R"(,"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":0,"client_fps":60,)"
        R"("stream":{"width":1,"height":1,"source":"s","display":0,"bitrate":0,"fps":60,"kbps":18446744073709551615}}})");
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(read->session->stream->fps, 60.0);
    EXPECT_EQ(read->session->client_fps, 60.0);
    // 18446744073709551615 is one below 2 to the 64th, which a double cannot hold exactly. The
    // parsed number and this literal both round to 2 to the 64th, so exact comparison works.
    EXPECT_EQ(read->session->stream->kbps, 18446744073709551615.0);
}

TEST(ControlReplySnapshot, ReadsDevicesWithAndWithoutTimes) {
    // Written out in full because REQUIRED already holds a paired list, and a repeated member is
    // refused.
    const auto once = read_snapshot(
        R"({"host_name":"h","device_id":"d","service_url":"u","as_service":false,"service_connected":true,)"
        R"("sessions":2,"pairing_open":false,"source":"display","input":"dry-run","may_manage":false,)"
        R"("paired":[{"device_id":"a","name":"A"},{"name":"B","paired_at":null,"device_id":"b"},)"
        R"({"device_id":"c","name":"C","paired_at":0}]})");
    ASSERT_TRUE(once) << once.error().chain_text();
    // A missing time and a null time both read as none, but 0 is kept as a real time. The second
    // device also shows that the order of members does not matter.
    EXPECT_EQ(once->paired,
              (std::vector<Device>{{"a", "A", std::nullopt}, {"b", "B", std::nullopt}, {"c", "C", 0}}));
}

// One text the reader must refuse, with the words that name it when it is accepted instead.
struct RefusedReply {
    const char* what;
    std::string text;
};

const RefusedReply kRefusedReplies[] = {
    {"no host name", R"({"device_id":"d","service_url":"u","as_service":false,"service_connected":true,)"
                     R"("sessions":2,"pairing_open":false,"source":"display","input":"dry-run","paired":[],)"
                     R"("may_manage":false})"},
    {"no paired list", R"({"host_name":"h","device_id":"d","service_url":"u","as_service":false,)"
                       R"("service_connected":true,"sessions":2,"pairing_open":false,"source":"display",)"
                       R"("input":"dry-run","may_manage":false})"},
    {"a repeated host name", "{" REQUIRED R"(,"host_name":"x"})"},
    {"a null program", "{" REQUIRED R"(,"program":null})"},
    {"a null log", "{" REQUIRED R"(,"log":null})"},
    {"a null settings", "{" REQUIRED R"(,"settings":null})"},
    {"a null cover flag", "{" REQUIRED R"(,"can_cover":null})"},
    {"a log line that is not text", "{" REQUIRED R"(,"log":["a",1]})"},
    {"a log line that is not UTF-8", "{" REQUIRED ",\"log\":[\"a\",\"\xe2\x82\"]}"},
    {"a log line with a lone surrogate", "{" REQUIRED R"(,"log":["\udfff"]})"},
    {"a device name that is not UTF-8",
     R"({"host_name":"h","device_id":"d","service_url":"u","as_service":false,"service_connected":true,)"
     R"("sessions":2,"pairing_open":false,"source":"s","input":"i","may_manage":false,)"
     "\"paired\":[{\"device_id\":\"a\",\"name\":\"A\"},{\"device_id\":\"b\",\"name\":\"\xf8\x88\x80\x80\x80\"}]}"},
    {"a device id with a lone surrogate",
     R"({"host_name":"h","device_id":"d","service_url":"u","as_service":false,"service_connected":true,)"
     R"("sessions":2,"pairing_open":false,"source":"s","input":"i","may_manage":false,)"
     R"("paired":[{"device_id":"\ud83d","name":"A"}]})"},
    {"sessions past 32 bits", R"({"sessions":4294967296,)" REQUIRED "}"},
    {"a device time of -1",
     R"({"host_name":"h","device_id":"d","service_url":"u","as_service":false,"service_connected":true,)"
     R"("sessions":2,"pairing_open":false,"source":"s","input":"i","may_manage":false,)"
     R"("paired":[{"device_id":"a","name":"A","paired_at":-1}]})"},
    {"a device time of 1.5",
     R"({"host_name":"h","device_id":"d","service_url":"u","as_service":false,"service_connected":true,)"
     R"("sessions":2,"pairing_open":false,"source":"s","input":"i","may_manage":false,)"
     R"("paired":[{"device_id":"a","name":"A","paired_at":1.5}]})"},
    {"a device id given twice",
     R"({"host_name":"h","device_id":"d","service_url":"u","as_service":false,"service_connected":true,)"
     R"("sessions":2,"pairing_open":false,"source":"s","input":"i","may_manage":false,)"
     R"("paired":[{"device_id":"a","device_id":"a","name":"A"}]})"},
    {"a session without its round trip", "{" REQUIRED R"(,"session":{"client_name":"c","path":"relay","paused":false}})"},
    {"a paused flag that is not a flag",
     "{" REQUIRED R"(,"session":{"client_name":"c","path":"relay","paused":0,"rtt_ms":1}})"},
    {"a stream whose frame rate is null",
     "{" REQUIRED
     R"(,"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":0,)"
     R"("stream":{"width":1,"height":1,"source":"s","display":0,"bitrate":0,"fps":null,"kbps":1}}})"},
    {"a stream width with a fraction",
     "{" REQUIRED
     R"(,"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":0,)"
     R"("stream":{"width":1.5,"height":1,"source":"s","display":0,"bitrate":0,"fps":1,"kbps":1}}})"},
    {"a request past 32 bits of seconds",
     "{" REQUIRED R"(,"request":{"device_id":"d","name":"n","code":"1","seconds_left":4294967296}})"},
    {"a request without its code", "{" REQUIRED R"(,"request":{"device_id":"d","name":"n","seconds_left":1}})"},
    {"an array", "[]"},
};

TEST(ControlReplySnapshot, RefusesWhatTheRulesRefuse) {
    // EXPECT lets the remaining entries run after one fails. Only the refusal counts; the error's
    // wording is not compared.
    for (const auto& c : kRefusedReplies) EXPECT_FALSE(read_snapshot(c.text)) << c.what;
}

// A refusal still carries a state, here the empty one, which appears in the reply exactly as
// write_snapshot would write it alone.
TEST(ControlReply, WritesTheErrorBeforeTheState) {
    EXPECT_EQ(write_reply({.error = "this needs an administrator", .state = {}}),
              R"({"error":"this needs an administrator","state":)" + kEmptyText + "}");
}

// Without an error the member is absent, not null, although parse_reply accepts either.
TEST(ControlReply, WritesNoErrorMemberWithoutAnError) {
    EXPECT_EQ(write_reply({.error = std::nullopt, .state = full_snapshot()}), R"({"state":)" + kFullText + "}");
}

TEST(ControlReply, ReadsAReplyLineBack) {
    const Reply reply{.error = "the host is \"busy\"", .state = full_snapshot()};
    // The line end is added here because write_reply stops at the closing brace; the parser must
    // tolerate it. The quotes inside the error check that escaping survives the trip.
    const auto read = parse_reply(write_reply(reply) + "\r\n");
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, reply);
}

// No error can be said by leaving the member out or by null, before or after the state, and an
// unknown member beside them is skipped.
TEST(ControlReply, ReadsOnlyAStateOrANullErrorAsNoError) {
    const std::string texts[] = {
        R"({"state":)" + kEmptyText + "}",
        R"({"error":null,"state":)" + kEmptyText + "}",
        R"({"state":)" + kEmptyText + R"(,"error":null,"other":1})",
    };
    for (const auto& text : texts) {
        const auto read = parse_reply(text);
        ASSERT_TRUE(read) << text << ": " << read.error().chain_text();
        EXPECT_EQ(*read, Reply{});
    }
}

// The state is required and must itself be a valid snapshot, so {} fails for its missing members.
// Neither member may repeat. A reply is one JSON value: a line end may follow it, as
// ReadsAReplyLineBack shows, but a second value may not, whether after a space or on the next
// line.
TEST(ControlReply, RefusesWhatTheRulesRefuse) {
    const std::string refused[] = {
        "",
        "\n",
        R"({"error":"x"})",
        R"({"state":null})",
        R"({"error":1,"state":)" + kEmptyText + "}",
        R"({"error":"a","error":"b","state":)" + kEmptyText + "}",
        R"({"state":)" + kEmptyText + R"(,"state":)" + kEmptyText + "}",
        R"({"state":)" + kEmptyText + "} {}",
        R"({"state":)" + kEmptyText + "}\n{}",
        R"({"state":{}})",
    };
    for (const auto& text : refused) EXPECT_FALSE(parse_reply(text)) << text;
}

}  // namespace
}  // namespace corvane::host
