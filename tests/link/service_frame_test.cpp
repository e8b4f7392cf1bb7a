/*
 * Checks how text from the service becomes a Joined, Join, Leave or Msg, and how outgoing frames
 * are written byte for byte. parse_service_frame settles the outer form and leaves the data of a
 * Msg as JSON, which signal_from_value then judges on its own. The writers put keys in
 * alphabetical order without blanks, and host_msg_frame puts such a text on a channel.
 */
#include "corvane/link/service_frame.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

using nlohmann::json;

struct ReadCase {
    const char* name;
    // A std::string and not a C string, because some cases contain a NUL that must reach the
    // parser.
    std::string text;
    // Expected reading as one line: "joined peer seen", "join peer seen", "leave peer",
    // "msg <peer|-> <data as compact JSON>", or "" for an unreadable frame.
    std::string expected;
};

// Turns a frame into the one-line form used by the cases. The visitor must handle each variant, so
// a new one does not compile until it is added here. A missing `seen` is an empty string and
// leaves a blank at the end, as in "join 01020304 ".
std::string describe(const FromService& frame) {
    struct Visitor {
        std::string operator()(const Joined& f) const { return "joined " + f.peer + " " + f.seen; }
        std::string operator()(const Join& f) const { return "join " + f.peer + " " + f.seen; }
        std::string operator()(const Leave& f) const { return "leave " + f.peer; }
        std::string operator()(const Msg& f) const {
            return "msg " + f.peer.value_or("-") + " " + f.data.dump();
        }
    };
    return std::visit(Visitor{}, frame);
}

// Arrays inside one another: nested(2) is "[[]]".
std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ServiceFrame, ReadsEveryFormAndRefusesTheRest) {
    // The object form takes its members in any order; the array form goes by position, tag first.
    // A repeated key is refused if it is the tag or a field of that variant, and ignored
    // otherwise. White space may surround the frame, but a NUL after it may not. The frame's own
    // object counts as a level, so nested(126) in data makes 127 and passes, while nested(127)
    // makes 128 and fails.
    const ReadCase cases[] = {
        {"joined with seen", R"({"t":"joined","peer":"0000000a","seen":"x"})", "joined 0000000a x"},
        {"join without seen", R"({"t":"join","peer":"01020304"})", "join 01020304 "},
        {"t last", R"({"peer":"p","seen":"s","t":"join"})", "join p s"},
        {"join without peer", R"({"t":"join"})", ""},
        {"peer not checked here", R"({"t":"leave","peer":"not hex"})", "leave not hex"},
        {"leave ignores an extra member", R"({"t":"leave","peer":"p","n":5})", "leave p"},
        {"msg without peer", R"({"t":"msg","data":{"k":"cands"}})", R"(msg - {"k":"cands"})"},
        {"msg with null peer", R"({"t":"msg","peer":null,"data":1})", "msg - 1"},
        {"msg with peer", R"({"t":"msg","peer":"0a0b0c0d","data":[1]})", "msg 0a0b0c0d [1]"},
        {"msg with null data", R"({"t":"msg","data":null})", "msg - null"},
        {"msg without data", R"({"t":"msg","peer":"p"})", ""},
        {"other letter case", R"({"t":"Join","peer":"p"})", ""},
        {"unknown tag", R"({"t":"hello","peer":"p"})", ""},
        {"tag not a string", R"({"t":1,"peer":"p"})", ""},
        {"missing tag", R"({"peer":"p"})", ""},
        {"t twice", R"({"t":"join","peer":"p","t":"join"})", ""},
        {"field twice", R"({"t":"join","peer":"p","peer":"q"})", ""},
        {"non-field twice is ignored", R"({"t":"leave","peer":"p","x":1,"x":2})", "leave p"},
        {"field of another variant twice is ignored", R"({"t":"leave","peer":"p","data":1,"data":2})", "leave p"},
        {"seen as a number", R"({"t":"join","peer":"p","seen":3})", ""},
        {"peer as a number", R"({"t":"leave","peer":7})", ""},
        {"null peer outside msg", R"({"t":"leave","peer":null})", ""},
        {"array join", R"(["join","p"])", "join p "},
        {"array join with seen", R"(["joined","p","s"])", "joined p s"},
        {"array msg with null peer", R"(["msg",null,{"a":1}])", R"(msg - {"a":1})"},
        {"array leave without peer", R"(["leave"])", ""},
        {"array join with an extra element", R"(["join","p","s","x"])", ""},
        {"array msg without data", R"(["msg","p"])", ""},
        {"empty array", "[]", ""},
        {"empty object", "{}", ""},
        {"trailing white space", "{\"t\":\"leave\",\"peer\":\"p\"} \t\r\n", "leave p"},
        {"leading white space", " \n{\"t\":\"leave\",\"peer\":\"p\"}", "leave p"},
        {"a second object", R"({"t":"leave","peer":"p"}{})", ""},
        {"a NUL and garbage after the frame", R"({"t":"join","peer":"a"})" + std::string(1, '\0') + "garbage", ""},
        {"a NUL after the frame", R"({"t":"leave","peer":"p"})" + std::string(1, '\0'), ""},
        {"a byte order mark", "\xEF\xBB\xBF" R"({"t":"leave","peer":"p"})", ""},
        {"pong with a blank", "pong ", ""},
        {"PONG", "PONG", ""},
        {"ping", "ping", ""},
        {"a bare string", R"("join")", ""},
        {"a number", "12", ""},
        {"null", "null", ""},
        {"empty text", "", ""},
        {"not UTF-8", "{\"t\":\"leave\",\"peer\":\"\xff\"}", ""},
        {"127 levels in data", R"({"t":"msg","data":)" + nested(126) + "}", "msg - " + nested(126)},
        {"128 levels in data", R"({"t":"msg","data":)" + nested(127) + "}", ""},
    };
    for (const auto& c : cases) {
        auto frame = parse_service_frame(c.text);
        if (c.expected.empty()) {
            EXPECT_FALSE(frame.has_value()) << c.name;
        } else {
            // The check must end the test on failure, since the next line reads the frame.
            ASSERT_TRUE(frame.has_value()) << c.name << ": " << frame.error().message();
            EXPECT_EQ(describe(*frame), c.expected) << c.name;
        }
    }
}

// A message whose data gives a key twice, at any depth, could read as one message to one reader
// and as another to the next: it reads as a msg whose data is no Signal.
TEST(ServiceFrame, DataThatRepeatsAKeyIsNoMessage) {
    // The members of a valid welcome without the braces, so that each case can put a second copy
    // of a key in front. The third case repeats z far down instead, and its own x occurs once.
    const std::string welcome = R"("id":"ab","k":"welcome","name":"n","nonce":"00","sig":"11","v":1)";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a field given twice", R"({"t":"msg","peer":"01020304","data":{"name":"x",)" + welcome + "}}"},
        {"the tag given twice", R"({"t":"msg","data":{"k":"hello",)" + welcome + "}}"},
        {"a key given twice deep inside", R"({"t":"msg","data":{"x":[{"y":{"z":1,"z":2}}],)" + welcome + "}}"},
        {"the array form", R"(["msg","01020304",{"v":2,)" + welcome + "}]"},
    };
    for (const auto& c : cases) {
        const auto frame = parse_service_frame(c.text);
        // The frame itself still reads well. A repeat inside data is held against the data alone,
        // unlike a repeated "peer" beside it.
        ASSERT_TRUE(frame.has_value()) << c.what << ": " << frame.error().message();
        const auto* msg = std::get_if<Msg>(&*frame);
        ASSERT_NE(msg, nullptr) << c.what;
        EXPECT_FALSE(signal_from_value(msg->data).has_value()) << c.what;
    }
    // The same data without the repeat is a welcome.
    const auto clean = parse_service_frame(R"({"t":"msg","data":{)" + welcome + "}}");
    ASSERT_TRUE(clean.has_value());
    // Without this check, the refusals above could come from a mistake in the shared members
    // instead of the repeated key.
    EXPECT_TRUE(signal_from_value(std::get<Msg>(*clean).data).has_value());
}

// The service's own reader: as strict about the text, the last of repeated keys winning.
TEST(ServiceFrame, FramesFromDevicesAreReadStrictly) {
    // This reader accepts the repeated "peer" that parse_service_frame refuses, and keeps "b".
    EXPECT_EQ(read_frame_json(R"({"t":"kick","peer":"a","peer":"b"})").value(), (json{{"peer", "b"}, {"t", "kick"}}));
    EXPECT_FALSE(read_frame_json(R"({"t":"kick","peer":"a"})" + std::string(1, '\0') + "x").has_value());
    // The depth limit is the same as for parse_service_frame: 127 levels pass and 128 do not.
    EXPECT_FALSE(read_frame_json(std::string(128, '[') + std::string(128, ']')).has_value());
    EXPECT_TRUE(read_frame_json(std::string(127, '[') + std::string(127, ']')).has_value());
}

TEST(ServiceFrame, DeepNestingIsRefusedQuickly) {
    // A megabyte of brackets must be refused, not parsed to the end.
    EXPECT_FALSE(parse_service_frame(std::string(1 << 20, '[')).has_value());
    // These brackets are balanced, half a million each way, so the refusal has to come from the
    // depth and not from a missing end.
    EXPECT_FALSE(parse_service_frame(nested(1 << 19)).has_value());
}

TEST(ServiceFrame, KickAndAdmitAreExactBytes) {
    // The bytes cover leading zeros and a letter digit: each byte becomes two lower-case hex
    // digits, so 0x00 is "00" and the id has eight characters.
    const std::array<std::uint8_t, 4> peer{0x00, 0x01, 0x02, 0xFF};
    EXPECT_EQ(kick_frame(peer), "{\"peer\":\"000102ff\",\"t\":\"kick\"}");
    EXPECT_EQ(kick_frame(peer).size(), 30u);
    EXPECT_EQ(admit_frame(peer), "{\"peer\":\"000102ff\",\"t\":\"admit\"}");
    EXPECT_EQ(admit_frame(peer).size(), 31u);
}

TEST(ServiceFrame, MsgFramesOrderKeysAndEscapeOnlyWhatJsonNeeds) {
    // Members are put in out of order on purpose: the writer orders them by key.
    json signal = json::object();
    signal["v"] = 1;
    // Quote, backslash and control characters need escapes. The apostrophe and the two UTF-8 bytes
    // of the accented letter do not and must come out unchanged.
    signal["name"] = "Ana's \"PC\" \\ caf\xc3\xa9 \x01\t\n";
    signal["k"] = "welcome";
    signal["id"] = "ab";
    EXPECT_EQ(client_msg_frame(signal),
              "{\"data\":{\"id\":\"ab\",\"k\":\"welcome\",\"name\":\"Ana's \\\"PC\\\" \\\\ caf\xc3\xa9 "
              "\\u0001\\t\\n\",\"v\":1},\"t\":\"msg\"}");
    // "peer" sorts between "data" and "t", so it lands in the middle of the frame.
    EXPECT_EQ(host_msg_text({0xde, 0xad, 0xbe, 0xef}, json{{"k", "reject"}}),
              "{\"data\":{\"k\":\"reject\"},\"peer\":\"deadbeef\",\"t\":\"msg\"}");
}

TEST(ServiceFrame, HostMsgFramesGoOnTheQueueUntilItCloses) {
    auto [tx, rx] = unbounded_channel<std::string>();
    // The type of the signal becomes the "k" member, here "reject", sorted in among its other
    // fields.
    const Signal reject = Reject{.reason = "not_paired", .nonce = "00", .sig = "11"};
    host_msg_frame(tx, {0x0a, 0x0b, 0x0c, 0x0d}, reject);
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued,
              R"({"data":{"k":"reject","nonce":"00","reason":"not_paired","sig":"11"},"peer":"0a0b0c0d","t":"msg"})");
    // Once the receiving end is closed, a further send must do no harm and leave nothing in the
    // queue.
    rx.close();
    host_msg_frame(tx, {0x0a, 0x0b, 0x0c, 0x0d}, reject);
    EXPECT_FALSE(rx.try_recv().has_value());
}

// Ties the writer to the reader: the four id bytes come back as hex text in `peer`, and the data
// comes back equal to what was written.
TEST(ServiceFrame, WrittenFramesReadBackAsTheirVariant) {
    auto frame = parse_service_frame(host_msg_text({1, 2, 3, 4}, json{{"k", "cands"}}));
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(std::holds_alternative<Msg>(*frame));
    EXPECT_EQ(std::get<Msg>(*frame).peer, "01020304");
    EXPECT_EQ(std::get<Msg>(*frame).data, (json{{"k", "cands"}}));
}

}  // namespace
}  // namespace corvane::link
