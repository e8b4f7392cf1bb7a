/*
 * Checks the hex helpers against fixed texts and bytes. Encoding gives two lower-case digits a
 * byte, while decoding takes either case and gives no bytes at all when one character is wrong or
 * the digit count is odd. The stepping reader shortens the caller's view as it goes, and the
 * fixed-size and peer id parsers also insist on an exact length. Expected arrays come from the
 * shared test helpers, so a parser is compared with a second conversion.
 */
#include <gtest/gtest.h>

#include "corvane/link/hex.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::link {
namespace {

TEST(Hex, Encode) {
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0x10}), "00ff10");
    EXPECT_EQ(hex_encode(Bytes{}), "");
    EXPECT_EQ(hex_encode(Bytes{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}), "abcdef0123456789");
}

TEST(Hex, Decode) {
    struct Case {
        std::string_view text;
        std::optional<Bytes> expected;
    };
    // The last text holds a zero byte, so its length of 4 is given by hand and its literal is
    // split, since a 0 right after the escape would be read as part of it. Four characters are an
    // even count, which leaves the zero byte as the reason for the refusal.
    const Case cases[] = {
        {"0A1b", Bytes{0x0a, 0x1b}},
        {"", Bytes{}},
        {"ABCDEFabcdef09", Bytes{0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef, 0x09}},
        {"0A1", std::nullopt},
        {"0g", std::nullopt},
        {"g0", std::nullopt},
        {"0 ", std::nullopt},
        {" 0", std::nullopt},
        {"0x00", std::nullopt},
        {"+1", std::nullopt},
        {std::string_view("00\0" "0", 4), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.expected) << c.text;
}

TEST(Hex, NextByteStepsThroughTheText) {
    std::string_view rest = "0aFf";
    // The result is an optional inside an optional. An empty outer one means malformed text, and
    // an empty inner one means that the text ended cleanly.
    const auto step = [&] { return next_hex_byte(rest); };
    auto first = step();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::optional<std::uint8_t>(0x0a));
    EXPECT_EQ(rest, "Ff");
    EXPECT_EQ(step().value(), std::optional<std::uint8_t>(0xff));
    EXPECT_EQ(step().value(), std::nullopt) << "the end";
    rest = "z0";
    EXPECT_FALSE(step().has_value());
    rest = "a";
    EXPECT_FALSE(step().has_value()) << "a lone digit";
}

TEST(Hex, FixedSizes) {
    const std::string d32(32, 'a');
    const std::string d64(64, 'B');
    const std::string d128(128, '7');
    EXPECT_EQ(parse_hex16(d32), test::array_from_hex<16>(std::string(32, 'a')));
    EXPECT_EQ(parse_hex32(d64), test::array_from_hex<32>(std::string(64, 'b')));
    EXPECT_EQ(parse_hex64(d128), test::array_from_hex<64>(d128));
    EXPECT_EQ(parse_hex32(test::kKeyA), test::array_from_hex<32>(test::kKeyA));

    struct Case {
        const char* what;
        std::string text;
    };
    // The 34 digits would decode to 17 whole bytes, so this case needs a check of the exact length
    // and not just of an even count.
    const Case refused16[] = {{"31 digits", std::string(31, '0')}, {"33 digits", std::string(33, '0')},
                              {"34 digits", std::string(34, '0')}, {"a bad digit", std::string(31, '0') + "x"},
                              {"empty", ""}};
    for (const auto& c : refused16) EXPECT_EQ(parse_hex16(c.text), std::nullopt) << c.what;
    EXPECT_EQ(parse_hex32(std::string(62, '0')), std::nullopt);
    EXPECT_EQ(parse_hex32(std::string(66, '0')), std::nullopt);
    EXPECT_EQ(parse_hex64(std::string(126, '0')), std::nullopt);
    EXPECT_EQ(parse_hex64(std::string(127, '0') + "g"), std::nullopt);
}

TEST(Hex, PeerIds) {
    EXPECT_EQ(parse_peer_id("0000000a"), (PeerId{0x00, 0x00, 0x00, 0x0a}));
    EXPECT_EQ(parse_peer_id("DEADbeef"), (PeerId{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(hex_encode(*parse_peer_id("0102a0b0")), "0102a0b0");
    EXPECT_EQ(parse_peer_id("0000000"), std::nullopt);
    EXPECT_EQ(parse_peer_id("000000000"), std::nullopt);
    EXPECT_EQ(parse_peer_id("0000000g"), std::nullopt);
}

}  // namespace
}  // namespace corvane::link
