/*
 * Checks both ends of the host authorization: the text a host makes from its key and a time, and
 * the service's verdict on such a text. The text is the scheme, a space, and then the device id,
 * the seconds and the signature, joined by dots. The constants serve as the expected output of the
 * first test and as input for the other two, so making and verifying are held to the same bytes.
 * Verification also takes the room, the service's clock and the allowed distance in seconds.
 */
#include <gtest/gtest.h>

#include "corvane/link/host_authorization.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::link {
namespace {

// Made with an independent Ed25519 implementation from seed A.
constexpr std::string_view kAt0 =
    "Corvane d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a.0."
    "733661607b27aead10abdc23f74d442882c29a4bfcd796a69781b792981a4ad0c0269a95f6bc4e0906280bb8a25391a2ee9a53d265ddc1f"
    "19746c5b62072ce04";
constexpr std::string_view kAt1700000000 =
    "Corvane d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a.1700000000."
    "f2b1f69aee3e428e119003f61937132c9901733500cb23873a2a5ee7d184feb43fa7dd2beb4cf05b407ea80e29ae59f1bfe92749ecc74e7"
    "017916d27954f590f";
constexpr std::string_view kAtMax =
    "Corvane d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a.18446744073709551615."
    "386799cae125403a128290c9b8f766b36d5699ba4b1077facff2ba4c1e0eaa50184d7bc62982f58b1497a859ac162557c84ae5e4a39078cc"
    "1806ce001a7da207";
// The rooms that belong to the hosts of seed A and seed B. The verifier works out the room from
// the device id in the text and compares it with the one it is given.
constexpr std::string_view kRoomA = "2cdfdf5daea6355f3633987c9efb4eec";
constexpr std::string_view kRoomB = "bb2e5647c78450672874e12087c273cb";

// Ed25519 signatures are deterministic, so the whole text can be compared. The times cover zero,
// an ordinary value and the largest 64-bit number, which must be written out in full.
TEST(HostAuthorization, Values) {
    const auto a = test::identity_of(test::kSeedA);
    EXPECT_EQ(host_authorization(a, 0), kAt0);
    EXPECT_EQ(host_authorization(a, 1700000000), kAt1700000000);
    EXPECT_EQ(host_authorization(a, UINT64_MAX), kAtMax);
}

TEST(HostAuthorization, TheServiceAcceptsAFreshOne) {
    const auto a = test::identity_of(test::kSeedA);
    // The distance from the clock counts in both directions and its limit is inclusive. Here the
    // text is 30 s old, and below a clock of 1699999700 puts it exactly 300 s ahead, which still
    // passes.
    const auto checked = verify_host_authorization(kAt1700000000, kRoomA, 1700000030, 300);
    ASSERT_TRUE(checked.has_value()) << checked.error().chain_text();
    EXPECT_EQ(checked->host, a.device_id());
    EXPECT_EQ(checked->unix_seconds, 1700000000u);
    EXPECT_TRUE(verify_host_authorization(kAt1700000000, kRoomA, 1699999700, 300).has_value()) << "ahead, at the edge";
    EXPECT_TRUE(verify_host_authorization(kAt0, kRoomA, 0, 0).has_value());

    std::string upper_hex(kAt1700000000);
    // Starts behind the scheme and its space, 8 characters, because the scheme must keep its case.
    // The digits and dots that follow are not changed by toupper.
    for (std::size_t i = 8; i < upper_hex.size(); ++i) {
        upper_hex[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_hex[i])));
    }
    EXPECT_TRUE(verify_host_authorization(upper_hex, kRoomA, 1700000000, 0).has_value()) << "hex in either case";
}

TEST(HostAuthorization, TheServiceRefuses) {
    const auto b = test::identity_of(test::kSeedB);
    const std::string value(kAt1700000000);
    const auto id = value.substr(8, 64);
    const auto signature = value.substr(value.rfind('.') + 1);
    auto flipped = value;
    // Swaps the last digit for another hex digit, so the length and alphabet stay right and the
    // refusal has to come from the signature check itself.
    flipped.back() = flipped.back() == '0' ? '1' : '0';

    struct Case {
        const char* what;
        std::string value;
        std::string room;
        std::uint64_t now;
        const char* error;
    };
    // The expected message shows which check refused the text, so each case keeps the parts before
    // its fault good. 18446744073709551616 is one more than 64 bits can hold. With four parts it
    // is the time stamp that is blamed. The changed time stamp comes with a clock of 1700000001,
    // so its age is 0 and the signature has to fail. The last two clocks are 301 s off on either
    // side, one past the limit of 300.
    const Case cases[] = {
        {"another scheme", "Bearer " + value.substr(8), std::string(kRoomA), 1700000000,
         "the authorization is not a host authorization"},
        {"the scheme in other case", "corvane " + value.substr(8), std::string(kRoomA), 1700000000,
         "the authorization is not a host authorization"},
        {"two parts", "Corvane " + id + "." + signature, std::string(kRoomA), 1700000000,
         "the authorization is not a host authorization"},
        {"a short id", "Corvane " + id.substr(1) + ".1700000000." + signature, std::string(kRoomA), 1700000000,
         "the authorization's device id is not 64 hex digits"},
        {"a signed time stamp", "Corvane " + id + ".+1700000000." + signature, std::string(kRoomA), 1700000000,
         "the authorization's time stamp is not a decimal number"},
        {"a time stamp with a leading zero", "Corvane " + id + ".01700000000." + signature, std::string(kRoomA),
         1700000000, "the authorization's time stamp is not a decimal number"},
        {"an empty time stamp", "Corvane " + id + ".." + signature, std::string(kRoomA), 1700000000,
         "the authorization's time stamp is not a decimal number"},
        {"a time stamp beyond 64 bits", "Corvane " + id + ".18446744073709551616." + signature, std::string(kRoomA),
         1700000000, "the authorization's time stamp is not a decimal number"},
        {"four parts", value + ".00", std::string(kRoomA), 1700000000,
         "the authorization's time stamp is not a decimal number"},
        {"a short signature", value.substr(0, value.size() - 2), std::string(kRoomA), 1700000000,
         "the authorization's signature is not 128 hex digits"},
        {"another room", value, std::string(kRoomB), 1700000000,
         "the authorization is for room 2cdfdf5daea6355f3633987c9efb4eec, not bb2e5647c78450672874e12087c273cb"},
        {"a signature that does not verify", flipped, std::string(kRoomA), 1700000000,
         "the authorization's signature does not verify"},
        {"another time stamp under the signature", "Corvane " + id + ".1700000001." + signature, std::string(kRoomA),
         1700000001, "the authorization's signature does not verify"},
        {"another host's authorization", host_authorization(b, 1700000000), std::string(kRoomA), 1700000000,
         "the authorization is for room bb2e5647c78450672874e12087c273cb, not 2cdfdf5daea6355f3633987c9efb4eec"},
        {"too old", value, std::string(kRoomA), 1700000301, "the authorization was made 301 s away from the service's clock"},
        {"too far ahead", value, std::string(kRoomA), 1699999699,
         "the authorization was made 301 s away from the service's clock"},
    };
    for (const auto& c : cases) {
        const auto checked = verify_host_authorization(c.value, c.room, c.now, 300);
        ASSERT_FALSE(checked.has_value()) << c.what;
        EXPECT_EQ(checked.error().message(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace corvane::link
