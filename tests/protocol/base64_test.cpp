/*
 * Pins the base64 text form in both directions: known vectors go through the encoder and back
 * through the decoder, one triple reaches the last two symbols of the alphabet, and a table of
 * malformed texts must be refused with exact messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/base64.hpp"

namespace corvane::protocol {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        const auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
}

TEST(Base64, UsesTheStandardAlphabet) {
    // In groups of six bits these bytes are 62, 62, 63, 63, the two symbols in which the URL-safe
    // alphabet differs.
    const std::vector<std::uint8_t> bytes = {0xFB, 0xEF, 0xFF};
    EXPECT_EQ(encode_base64(bytes), "++//");
    EXPECT_EQ(decode_base64("++//"), bytes);
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
    // Padding counts only at the end of the whole text, hence the refusal at offset 2 of
    // "Zg==Zg==". One byte needs just the top two bits of its second symbol: 'h' is 33, binary
    // 100001, and leaves 0001 over. '9' is 61, 111101, and leaves 01.
    const std::pair<const char*, const char*> cases[] = {
        {"Zg=", "invalid base64 length 3"},
        {"Zg", "invalid base64 length 2"},
        {"Zm9vY", "invalid base64 length 5"},
        {"Zm9v!A==", "invalid base64 symbol '!' at offset 4"},
        {"Zm-_", "invalid base64 symbol '-' at offset 2"},
        {"Zm9\n", "invalid base64 symbol 0x0A at offset 3"},
        {"Zm9\xC3", "invalid base64 symbol 0xC3 at offset 3"},
        {"Z===", "invalid base64 symbol '=' at offset 1"},
        {"====", "invalid base64 symbol '=' at offset 0"},
        {"=Zg=", "invalid base64 symbol '=' at offset 0"},
        {"Zg==Zg==", "invalid base64 symbol '=' at offset 2"},
        {"Zh==", "invalid base64 last symbol 'h' at offset 1: its unused bits are not zero"},
        {"Zm9=", "invalid base64 last symbol '9' at offset 2: its unused bits are not zero"},
    };
    for (const auto& [text, error] : cases) {
        const auto decoded = decode_base64(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().message(), error) << text;
    }
}

}  // namespace
}  // namespace corvane::protocol
