/*
 * Tests the UTF-8 helpers on raw bytes: validation, decoding, lossy repair, encoding, trimming,
 * cutting and conversion to UTF-16. The same kinds of malformed input return throughout, so the
 * helpers must agree on where a bad sequence ends. String literals are split after some hex
 * escapes because a following letter such as `a` would otherwise be read as another hex digit.
 */
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/utf8.hpp"

namespace corvane {
namespace {

// U+FFFD, the replacement character, in its UTF-8 form.
const std::string kReplacement = "\xef\xbf\xbd";

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    };
    // The overlong entries both spell `/` (0x2F) in more bytes than it needs. The surrogate entry
    // would be U+D800, and f4 90 80 80 would be U+110000, one past the highest code point.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "corvane=info", true},
        {"two-byte", "\xc3\xa9", true},
        {"three-byte", "\xe2\x82\xac", true},
        {"four-byte, highest code point", "\xf4\x8f\xbf\xbf", true},
        {"lone continuation byte", "\x80", false},
        {"overlong two-byte", "\xc0\xaf", false},
        {"overlong three-byte", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"truncated sequence", "ab\xe2\x82", false},
        {"bad continuation", "\xe2\x28\xa1", false},
        {"latin-1 byte", "caf\xe9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf8, DecodesOneCharacterOrTheBadSequenceItStartsWith) {
    struct Case {
        const char* what;
        std::string text;
        Utf8Char expected;
    };
    // A bad sequence is as long as its start that could still have become a character, and at
    // least one byte. After e2 82 the `a` does not fit, so the length is 2 and `a` is left for the
    // next read. After ed only 80 to 9f may follow, so a0 leaves the lead alone with length 1.
    const Case cases[] = {
        {"ascii", "a", {U'a', 1, true}},
        {"two-byte", "\xc3\xa9", {0xe9, 2, true}},
        {"three-byte", "\xe2\x82\xac", {0x20ac, 3, true}},
        {"four-byte", "\xf0\x9f\x98\x80", {0x1f600, 4, true}},
        {"no lead byte", "\xff", {kReplacementCharacter, 1, false}},
        {"overlong lead", "\xc0\xaf", {kReplacementCharacter, 1, false}},
        {"cut short: its valid start", "\xe2\x82" "a", {kReplacementCharacter, 2, false}},
        {"cut short by the end", "\xf0\x9f\x98", {kReplacementCharacter, 3, false}},
        {"surrogate: the lead alone", "\xed\xa0\x80", {kReplacementCharacter, 1, false}},
    };
    for (const auto& c : cases) {
        const auto read = decode_utf8(c.text, 0);
        EXPECT_EQ(read.value, c.expected.value) << c.what;
        EXPECT_EQ(read.length, c.expected.length) << c.what;
        EXPECT_EQ(read.valid, c.expected.valid) << c.what;
    }
}

TEST(Utf8, LossyTextReplacesEachBadSequenceOnce) {
    EXPECT_EQ(utf8_lossy("plain \xc3\xa9"), "plain \xc3\xa9");
    // One replacement stands for ff and one for e2 82, but three for ed a0 80, as each of its
    // bytes is bad by itself.
    EXPECT_EQ(utf8_lossy("a\xff" "b\xe2\x82" "c\xed\xa0\x80" "d"),
              "a" + kReplacement + "b" + kReplacement + "c" + kReplacement + kReplacement + kReplacement + "d");
    EXPECT_TRUE(is_valid_utf8(utf8_lossy("\xf4\x90\x80\x80\xc0")));
}

// The four values take one, two, three and four bytes, all appended to the same string.
TEST(Utf8, WritesEachScalarValueInItsShortestForm) {
    std::string out;
    for (const char32_t c : {U'A', char32_t{0xe9}, char32_t{0x20ac}, char32_t{0x10ffff}}) append_utf8(out, c);
    EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNoBadBytes) {
    // Strips U+3000 in front and U+00A0 behind, along with the ASCII blanks; the next line does
    // the same with U+2028 and leaves nothing.
    EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 \t id \xc2\xa0\n"), "id");
    EXPECT_EQ(trim_unicode_white_space(" \xe2\x80\xa8 "), "");
    EXPECT_EQ(trim_unicode_white_space(" \xff "), "\xff");
    // An overlong blank is no blank.
    EXPECT_EQ(trim_unicode_white_space("\xc0\xa0" "a"), "\xc0\xa0" "a");
}

// The limit counts bytes, and a character that would be cut is left out whole: three bytes of
// "ab\xc3\xa9" give "ab". A limit beyond the end gives the full text.
TEST(Utf8, PrefixesEndBeforeACharacterStarts) {
    EXPECT_EQ(utf8_prefix("abc", 5), "abc");
    EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 3), "ab");
    EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 4), "ab\xc3\xa9");
    EXPECT_EQ(utf8_prefix("\xe2\x82\xac" "x", 2), "");
}

TEST(Utf8, WideTextIsUtf16WithSurrogatePairs) {
    struct Case {
        const char* what;
        std::string text;
        std::u16string wide;
    };
    // A code point above U+FFFF becomes two units. For U+1F600, subtracting 0x10000 leaves 0xF600;
    // its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii", "winsta0\\default", u"winsta0\\default"},
        {"two and three bytes", "caf\xc3\xa9 \xe2\x82\xac", {u'c', u'a', u'f', 0x00E9, u' ', 0x20AC}},
        {"above U+FFFF", "\xf0\x9f\x98\x80!", {0xD83D, 0xDE00, u'!'}},
        {"highest code point", "\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
        {"a stray byte", "a\xff" "b", {u'a', 0xFFFD, u'b'}},
        {"a truncated sequence is one bad sequence", "\xe2\x82", {0xFFFD}},
        {"a kept NUL", std::string("a\0", 2), {u'a', 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_wide(c.text), c.wide) << c.what;
        // The chain form is the same text with one more NUL, even where the text already ends in
        // one: "a\0" becomes a, 0, 0.
        auto chained = c.wide;
        chained.push_back(0);
        EXPECT_EQ(to_wide_nul_chain(c.text), chained) << c.what;
    }
    EXPECT_EQ(to_wide_nul_chain(""), std::u16string(1, u'\0'));
}

}  // namespace
}  // namespace corvane
