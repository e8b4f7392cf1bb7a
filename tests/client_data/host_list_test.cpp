/*
 * Checks the saved list of hosts in two halves: its JSON form and the operations on the list in
 * memory. Writer and reader are held against text written by hand as well as against each other,
 * so a mistake common to both would show. The remaining tests change or search a HostList, where
 * order matters because the host remembered or connected last moves to the front. The helpers
 * plain, full and three build fresh lists, so no test sees another's changes.
 */
#include <gtest/gtest.h>

#include "corvane/client/host_list.hpp"

namespace corvane::client {
namespace {

const std::string kId1 = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kId2 = "2222222222222222222222222222222222222222222222222222222222222222";
// Holds letters as well as digits, which the tests of upper and lower case need. Its first six
// digits, a3b4c5, are enough for find_host, five are not.
const std::string kId3 = "a3b4c5d6e7f80000000000000000000000000000000000000000000000000000";

// Leaves the optional fields at their defaults, so the writer puts out only the three texts for
// such an entry.
HostEntry plain(std::string id, std::string name) {
    return HostEntry{.host_id = std::move(id), .name = std::move(name), .service_url = "https://signal.example"};
}

HostEntry full() {
    // The quotes, the backslash and 0x01 must be escaped in JSON, while 0x7f goes out as a raw
    // byte.
    HostEntry entry = plain(kId3, "Study \"PC\"\\\x01\x7f");
    entry.wake = WakeInfo{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = "192.168.1.20", .token = "t"};
    entry.nickname = "Büro\ttab";
    entry.platform = "windows";
    // The largest 64-bit value, which a reader going through double would round to 2^64.
    entry.last_connected = 18446744073709551615u;
    // The false values and the bitrate of 0 must still be written, since a field that is false or
    // zero differs from one that is not set.
    entry.settings = HostSettings{
        .key_mapping = KeyMapping::Position,
        .scale = Scale::Native,
        .fullscreen = true,
        .clipboard = false,
        .system_keys = true,
        .sound = false,
        .data_saver = true,
        .capture_for_games = false,
        .virtual_display = true,
        .frame_rate = 4294967295u,
        .bitrate = 0,
        .resolution = 75,
        .hdr = false,
    };
    return entry;
}

// Written out by hand from the file's layout.
constexpr std::string_view kFullJson = R"([
  {
    "host_id": "a3b4c5d6e7f80000000000000000000000000000000000000000000000000000",
    "name": "Study \"PC\"\\\u0001)"
                                       "\x7f"
                                       R"(",
    "service_url": "https://signal.example",
    "wake": {
      "mac": "aa:bb:cc:dd:ee:ff",
      "ipv4": "192.168.1.20",
      "token": "t"
    },
    "nickname": "Büro\ttab",
    "platform": "windows",
    "last_connected": 18446744073709551615,
    "settings": {
      "key_mapping": "position",
      "scale": "native",
      "fullscreen": true,
      "clipboard": false,
      "system_keys": true,
      "sound": false,
      "data_saver": true,
      "capture_for_games": false,
      "virtual_display": true,
      "frame_rate": 4294967295,
      "bitrate": 0,
      "resolution": 75,
      "hdr": false
    }
  },
  {
    "host_id": "1111111111111111111111111111111111111111111111111111111111111111",
    "name": "Den",
    "service_url": "https://signal.example"
  },
  {
    "host_id": "2222222222222222222222222222222222222222222222222222222222222222",
    "name": "Loft",
    "service_url": "https://signal.example",
    "wake": {
      "mac": "01-02-03-04-05-06"
    },
    "settings": {
      "hdr": false
    }
  }
])";

// The list in memory that kFullJson spells out, in the order kId3, kId1, kId2. The last entry sets
// only mac and hdr, so its two objects are written with one key each; the middle entry gets
// neither object.
HostList three() {
    HostList hosts{full(), plain(kId1, "Den"), plain(kId2, "Loft")};
    hosts[2].wake = WakeInfo{.mac = "01-02-03-04-05-06", .ipv4 = std::nullopt, .token = std::nullopt};
    hosts[2].settings.hdr = false;
    return hosts;
}

// Byte equality pins the layout as well as the content: two spaces per level, keys in a fixed
// order, no line break at the end, and a bare [] for an empty list.
TEST(HostList, WritesTheFileByteForByte) {
    EXPECT_EQ(host_list_to_json(three()), kFullJson);
    EXPECT_EQ(host_list_to_json({}), "[]");
    EXPECT_EQ(host_list_to_json(std::vector{plain(kId1, "Den")}),
              "[\n  {\n    \"host_id\": \"" + kId1 +
                  "\",\n    \"name\": \"Den\",\n    \"service_url\": \"https://signal.example\"\n  }\n]");
}

TEST(HostList, EscapesControlCharactersAndReplacesBytesThatAreNoText) {
    const std::string written = host_list_to_json(std::vector{plain(kId1, "\b\f\n\r\x1f\xff")});
    // 0xff cannot occur in UTF-8, so it becomes U+FFFD, the bytes ef bf bd. They sit in an
    // ordinary literal between the raw ones because a raw literal would keep \xef as four
    // characters.
    EXPECT_NE(written.find(R"("name": "\b\f\n\r\u001f)" "\xef\xbf\xbd" R"(")"), std::string::npos) << written;
    // The parser refuses a whole text over one byte that is no UTF-8, so writing 0xff unchanged
    // would make the entire list unreadable.
    EXPECT_TRUE(parse_host_list(written));
}

TEST(HostList, ReadsWhatItWrites) {
    EXPECT_EQ(parse_host_list(kFullJson), three());
    EXPECT_EQ(parse_host_list(host_list_to_json(three())), three());
}

TEST(HostList, ReadsTheOtherFormsItAccepts) {
    struct Case {
        const char* what;
        std::string text;
        HostList expected;
    };
    // A null gives the same result as a missing key, so this list is nothing but the plain entry.
    // For settings that holds only inside the object: a null in place of the object itself is
    // refused.
    HostList with_nulls{plain(kId1, "Den")};
    HostList with_words{plain(kId1, "Den")};
    with_words[0].settings.key_mapping = KeyMapping::Literal;
    with_words[0].settings.scale = Scale::Fill;
    HostList as_arrays{plain(kId1, "Den")};
    // In array form the values go by position and trailing ones may be left out: ["m"] is a wake
    // with only a mac, and [null, "fit"] skips key_mapping and sets scale.
    as_arrays[0].wake = WakeInfo{.mac = "m", .ipv4 = std::nullopt, .token = std::nullopt};
    as_arrays[0].settings.scale = Scale::Fit;
    HostList zeros{plain(kId1, "Den")};
    // The text has -0 here. It is read as the integer 0 and stored, which is not the same as
    // leaving the field unset.
    zeros[0].settings.frame_rate = 0;
    zeros[0].last_connected = 0;
    const std::string base = R"("host_id": ")" + kId1 + R"(", "name": "Den", "service_url": "https://signal.example")";
    // The unknown key given twice is accepted because its values are dropped, whereas a second
    // known key is refused.
    const Case cases[] = {
        {"an empty array", "[]", {}},
        {"an empty array with white space around", " \t\r\n[ ]\n", {}},
        {"keys in another order and an unknown key", R"([{"extra": {"a": [1, 2]}, "service_url": "https://signal.example", "name": "Den", "host_id": ")" + kId1 + R"("}])", HostList{plain(kId1, "Den")}},
        {"nulls for the optional fields", "[{" + base + R"(, "wake": null, "nickname": null, "platform": null, "last_connected": null, "settings": {"hdr": null, "key_mapping": null}}])", with_nulls},
        {"words as strings and as objects of one key", "[{" + base + R"(, "settings": {"key_mapping": {"literal": null}, "scale": "fill"}}])", with_words},
        {"records as arrays of their values", R"([[")" + kId1 + R"(", "Den", "https://signal.example", ["m"], null, null, null, [null, "fit"]]])", as_arrays},
        {"an unknown key given twice", "[{" + base + R"(, "future": 1, "future": 2}])", HostList{plain(kId1, "Den")}},
        {"minus zero is zero", "[{" + base + R"(, "settings": {"frame_rate": -0}, "last_connected": -0}])", zeros},
        {"an entry array of only the three texts", R"([[")" + kId1 + R"(", "Den", "https://signal.example"]])", HostList{plain(kId1, "Den")}},
    };
    for (const auto& c : cases) {
        const auto read = parse_host_list(c.text);
        ASSERT_TRUE(read) << c.what << ": " << read.error().message();
        EXPECT_EQ(*read, c.expected) << c.what;
    }
}

// Nothing is salvaged from a bad text: one faulty entry loses its valid neighbours too, and the
// caller gets an error instead of a shorter list.
TEST(HostList, RefusesTheWholeTextForAnyFault) {
    const std::string base = R"("host_id": ")" + kId1 + R"(", "name": "Den", "service_url": "https://signal.example")";
    const auto entry = [&](const std::string& more) { return "[{" + base + more + "}]"; };
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // empty: any message
    };
    // The messages name the enclosing fields from the outside in, as for key_mapping within
    // settings. The number limits are tried one past the end: 4294967296 is 2^32 and
    // 18446744073709551616 is 2^64. The text with a NUL needs its length of 4, since a string
    // built from the pointer alone would end after [] and be a valid list.
    const Case cases[] = {
        {"an empty file", "", ""},
        {"an object at the top", "{}", "invalid type: map, expected a sequence"},
        {"a string at the top", R"("x")", R"(invalid type: string "x", expected a sequence)"},
        {"a list followed by other characters", "[]x", "trailing characters"},
        {"a list followed by a second list", "[] []", "trailing characters"},
        {"a list followed by a NUL and more", std::string("[]\0x", 4), "trailing characters"},
        {"a list after a byte order mark", "\xEF\xBB\xBF[]", ""},
        {"a second name key", entry(R"(, "name": "Other")"), "duplicate field `name`"},
        {"no host_id", R"([{"name": "Den", "service_url": "u"}])", "missing field `host_id`"},
        {"no service_url", R"([{"name": "Den", "host_id": "x"}])", "missing field `service_url`"},
        {"a number as an entry", "[5]", "invalid type: integer `5`, expected struct HostEntry"},
        {"an entry array of two values", R"([["a", "b"]])", "invalid length 2, expected struct HostEntry with 8 elements"},
        {"an entry array of nine values", R"([["a", "b", "c", null, null, null, null, {}, 1]])", "invalid length 9, expected struct HostEntry with 8 elements"},
        {"an empty wake array", entry(R"(, "wake": [])"), "in `wake`: invalid length 0, expected struct WakeInfo with 3 elements"},
        {"a wake without mac", entry(R"(, "wake": {"ipv4": "1.2.3.4"})"), "in `wake`: missing field `mac`"},
        {"a null mac", entry(R"(, "wake": {"mac": null})"), ""},
        {"null settings", entry(R"(, "settings": null)"), "in `settings`: invalid type: null, expected struct HostSettings"},
        {"a null name", R"([{"host_id": "x", "name": null, "service_url": "u"}])", "in `name`: invalid type: null, expected a string"},
        {"a frame rate with a fraction", entry(R"(, "settings": {"frame_rate": 60.0})"), ""},
        {"a frame rate with an exponent", entry(R"(, "settings": {"frame_rate": 6e1})"), ""},
        {"a negative frame rate", entry(R"(, "settings": {"frame_rate": -1})"), ""},
        {"a frame rate beyond 32 bits", entry(R"(, "settings": {"resolution": 4294967296})"), ""},
        {"a time beyond 64 bits", entry(R"(, "last_connected": 18446744073709551616)"), ""},
        {"a negative time", entry(R"(, "last_connected": -5)"), ""},
        {"a boolean as a string", entry(R"(, "settings": {"hdr": "true"})"), ""},
        {"a number as a boolean", entry(R"(, "settings": {"sound": 1})"), ""},
        {"a number as text", entry(R"(, "nickname": 5)"), ""},
        {"an unknown key mapping",
         entry(R"(, "settings": {"key_mapping": "mac"})"),
         "in `settings`: in `key_mapping`: unknown variant `mac`, expected one of `shortcuts`, `literal`, `position`"},
        {"an unknown scale in an object", entry(R"(, "settings": {"scale": {"zoom": null}})"), ""},
        {"a word object with a value", entry(R"(, "settings": {"scale": {"fit": 1}})"), ""},
        {"a word object of two keys", entry(R"(, "settings": {"scale": {"fit": null, "fill": null}})"), ""},
        {"a word in capitals", entry(R"(, "settings": {"scale": "Fit"})"), ""},
        {"a duplicate inside settings", entry(R"(, "settings": {"hdr": true, "hdr": false})"), ""},
        {"a second host_id with the same value", entry(R"(, "host_id": ")" + kId1 + R"(")"), "duplicate field `host_id`"},
        {"a valid entry after a bad one", "[1, {" + base + "}]", ""},
        {"bytes that are no UTF-8 in a string", "[{\"host_id\": \"\xff\", \"name\": \"a\", \"service_url\": \"u\"}]", ""},
        {"a lone surrogate escape", R"([{"host_id": "\ud800", "name": "a", "service_url": "u"}])", ""},
        {"a trailing comma", "[{" + base + "},]", ""},
        {"nested 129 levels", entry(R"(, "extra": )" + std::string(128, '[') + std::string(128, ']')),
         "recursion limit exceeded: nested deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        const auto read = parse_host_list(c.text);
        // The error may be read only from a failed result, so a text that parses ends the test
        // here.
        ASSERT_FALSE(read) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(read.error().chain_text(), c.message) << c.what;
        }
    }
}

// The deep value sits under an unknown key, so the depth limit also counts values that are read
// only to be thrown away.
TEST(HostList, TakesNestingUpTo128Levels) {
    const std::string base = R"("host_id": ")" + kId1 + R"(", "name": "Den", "service_url": "https://signal.example")";
    // The list and the entry are two levels; 126 more reach 128.
    EXPECT_TRUE(parse_host_list("[{" + base + R"(, "extra": )" + std::string(126, '[') + std::string(126, ']') + "}]"));
}

// The key future is read without complaint but not kept, so a load followed by a save loses it.
// The one-letter host_id also shows that the parser does not require 64 digits.
TEST(HostList, DropsUnknownKeysOnTheNextSave) {
    const std::string text = R"([{"host_id": "a", "name": "b", "service_url": "c", "future": true}])";
    EXPECT_EQ(host_list_to_json(parse_host_list(text).value()),
              "[\n  {\n    \"host_id\": \"a\",\n    \"name\": \"b\",\n    \"service_url\": \"c\"\n  }\n]");
}

std::vector<std::string> ids(const HostList& hosts) {
    std::vector<std::string> out;
    for (const auto& entry : hosts) out.push_back(entry.host_id);
    return out;
}

TEST(HostList, RememberingMovesTheHostToTheFrontKeepingItsChoices) {
    HostList hosts = three();  // kId3, kId1, kId2
    hosts[2].nickname = "Attic";
    // The returned reference points at the entry in its new place. It is read only before the next
    // remember_host, which puts another entry at the front.
    HostEntry& front = remember_host(hosts, kId2, "Loft 2", "https://other.example");
    EXPECT_EQ(&front, &hosts.front());
    EXPECT_EQ(ids(hosts), (std::vector{kId2, kId3, kId1}));
    EXPECT_EQ(front.name, "Loft 2");
    EXPECT_EQ(front.service_url, "https://other.example");
    // Only name and service_url are overwritten; nickname, settings and wake travel with the
    // entry.
    EXPECT_EQ(front.nickname, "Attic");
    EXPECT_EQ(front.settings.hdr, false);
    EXPECT_EQ(front.wake, three()[2].wake);

    remember_host(hosts, "new", "New", "https://n.example");
    EXPECT_EQ(ids(hosts), (std::vector<std::string>{"new", kId2, kId3, kId1}));
    EXPECT_EQ(hosts.front(), (HostEntry{.host_id = "new", .name = "New", .service_url = "https://n.example"}));
}

TEST(HostList, RememberingComparesIdsExactly) {
    HostList hosts{plain(kId3, "A")};
    std::string upper = kId3;
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case digits make a different host here, so a second entry appears. find_host, by
    // contrast, ignores case.
    remember_host(hosts, upper, "B", "u");
    EXPECT_EQ(hosts.size(), 2u);
}

TEST(HostList, MarkingAConnectionStampsAndMovesTheHost) {
    HostList hosts = three();
    const HostList before = hosts;
    // An unknown host is not added, unlike in remember_host: the result is false and the list
    // stays as it was.
    EXPECT_FALSE(mark_host_connected(hosts, "unknown", 5, "linux"));
    EXPECT_EQ(hosts, before);

    // Without a platform the stored one is kept: kId2 had none and still has none, while kId3
    // below keeps windows until macos replaces it.
    EXPECT_TRUE(mark_host_connected(hosts, kId2, 1700000000, std::nullopt));
    EXPECT_EQ(ids(hosts), (std::vector{kId2, kId3, kId1}));
    EXPECT_EQ(hosts[0].last_connected, 1700000000u);
    EXPECT_EQ(hosts[0].platform, std::nullopt);

    EXPECT_TRUE(mark_host_connected(hosts, kId3, 1700000001, std::nullopt));
    EXPECT_EQ(hosts[0].platform, "windows");
    EXPECT_TRUE(mark_host_connected(hosts, kId3, 1700000002, "macos"));
    EXPECT_EQ(hosts[0].platform, "macos");
}

TEST(HostList, StoringWakeInformationSaysWhetherItChanged) {
    HostList hosts = three();
    const WakeInfo stored = *hosts[0].wake;
    // False covers two cases, equal information and an unknown host. A difference in the token
    // alone, or an ipv4 taken away, already counts as a change.
    EXPECT_FALSE(set_host_wake(hosts, kId3, stored));
    WakeInfo other_token = stored;
    other_token.token = "u";
    EXPECT_TRUE(set_host_wake(hosts, kId3, other_token));
    EXPECT_EQ(hosts[0].wake, other_token);
    WakeInfo no_ipv4 = other_token;
    no_ipv4.ipv4.reset();
    EXPECT_TRUE(set_host_wake(hosts, kId3, no_ipv4));
    EXPECT_TRUE(set_host_wake(hosts, kId1, stored));
    // Storing wake information does not count as using the host, so nothing moves to the front.
    EXPECT_EQ(ids(hosts), ids(three()));
    EXPECT_FALSE(set_host_wake(hosts, "unknown", stored));
}

TEST(HostList, ForgettingRemovesEveryEntryOfTheHost) {
    // kId1 appears twice, and both entries go in one call while the rest keep their order. The
    // second call finds nothing and returns false.
    HostList hosts{plain(kId1, "A"), plain(kId2, "B"), plain(kId1, "C"), plain(kId3, "D")};
    EXPECT_TRUE(forget_host(hosts, kId1));
    EXPECT_EQ(ids(hosts), (std::vector{kId2, kId3}));
    EXPECT_FALSE(forget_host(hosts, kId1));
}

TEST(HostList, FindsTheOneHostATextNames) {
    // The second and third host share a name, which makes that name ambiguous. The fourth has a
    // non-ASCII name and an id of 64 b's, so bbbbbb is enough to find it.
    HostList hosts{plain(kId1, "Den"), plain(kId2, "Shared"), plain(kId3, "Shared"), plain(std::string(64, 'b'), "Ölkammer")};
    hosts[0].nickname = "Work PC";
    hosts[1].nickname = "  ";  // blank: the display name is the name
    const auto found = [&](std::string_view text) -> std::string {
        const auto* entry = find_host(hosts, text);
        return entry == nullptr ? "none" : entry->name;
    };
    EXPECT_EQ(found("  A3B4C5  "), "Shared");     // six digits of kId3 in capitals, blanks around
    EXPECT_EQ(found("a3b4c"), "none");            // five digits match only a whole id
    EXPECT_EQ(found(kId1), "Den");
    EXPECT_EQ(found("WORK pc"), "Den");           // the nickname
    EXPECT_EQ(found("den"), "Den");               // the name behind a nickname
    EXPECT_EQ(found("shared"), "none");           // two hosts share the name
    EXPECT_EQ(found("ÖLKAMMER"), "Ölkammer");     // Unicode lower-casing
    EXPECT_EQ(found("\u3000bbbbbb\u00a0"), "Ölkammer");
    // Text that is blank after trimming finds nothing, even though the second host has a blank
    // nickname.
    EXPECT_EQ(found("   "), "none");
    EXPECT_EQ(found(""), "none");
    EXPECT_EQ(found("Den "), "Den");
    EXPECT_EQ(found("Work  PC"), "none");         // names are compared whole
}

TEST(HostList, TheDisplayNameIsTheNicknameUnlessItIsBlank) {
    HostEntry entry = plain(kId1, "Den");
    EXPECT_EQ(display_name(entry), "Den");
    // U+2003 lies outside ASCII, so a check for ASCII white space alone would take this nickname
    // as real.
    entry.nickname = "\t \u2003";
    EXPECT_EQ(display_name(entry), "Den");
    // Blanks matter only for deciding whether there is a nickname; the text comes back with its
    // spaces.
    entry.nickname = " Office ";
    EXPECT_EQ(display_name(entry), " Office ");
}

}  // namespace
}  // namespace corvane::client
