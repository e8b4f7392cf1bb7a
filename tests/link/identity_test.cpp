/*
 * Checks the device identity built on an Ed25519 key pair: a 32-byte seed makes the identity, its
 * public key serves as the device id, and signatures verify against that id alone. The tests run
 * the published RFC 8032 seeds, keys and signatures through the real code, so a change of
 * algorithm or byte order shows at once. Each test builds its own identities and shares no state
 * with the others.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/random.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/identity.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::link {
namespace {

TEST(Identity, FromSeedGivesTheRfc8032PublicKey) {
    struct Case {
        std::string_view seed;
        std::string_view key;
    };
    const Case cases[] = {{test::kSeedA, test::kKeyA}, {test::kSeedB, test::kKeyB}, {test::kSeedC, test::kKeyC}};
    for (const auto& c : cases) {
        const auto identity = identity_from_secret(test::from_hex(c.seed));
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->device_id(), test::id_of(c.key));
        // secret() must give back the seed itself, not an expanded private key, since
        // identity_from_secret takes exactly that form.
        EXPECT_EQ(Bytes(identity->secret().begin(), identity->secret().end()), test::from_hex(c.seed));
        // The same bytes always give the same id.
        EXPECT_EQ(identity_from_secret(test::from_hex(c.seed))->device_id(), identity->device_id());
    }
}

// Ed25519 signing uses no randomness, so whole signatures can be compared; the messages are the
// empty one and the single byte 0x72.
TEST(Identity, SignsAsRfc8032) {
    // RFC 8032, section 7.1, tests 1 and 2.
    EXPECT_EQ(test::identity_of(test::kSeedA).sign({}),
              test::array_from_hex<64>("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33"
                                       "bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_EQ(test::identity_of(test::kSeedB).sign(Bytes{0x72}),
              test::array_from_hex<64>("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15"
                                       "996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
}

TEST(Identity, VerifiesSignatures) {
    const auto a = test::identity_of(test::kSeedA);
    const Bytes message{1, 2, 3};
    const auto signature = a.sign(message);
    EXPECT_TRUE(verify_signature(a.device_id(), message, signature));
    EXPECT_FALSE(verify_signature(test::id_of(test::kKeyB), message, signature));
    EXPECT_FALSE(verify_signature(a.device_id(), Bytes{1, 2, 4}, signature));
    auto flipped = signature;
    // Flipping one bit of the signature is enough to make it fail.
    flipped[10] ^= 1;
    EXPECT_FALSE(verify_signature(a.device_id(), message, flipped));
}

TEST(Identity, SecretsOfOtherLengthsAreRefused) {
    // 31 and 33 sit on either side of the one accepted length; 64 is the length of a seed with its
    // public key appended.
    for (const std::size_t size : {0, 1, 31, 33, 64}) {
        const auto identity = identity_from_secret(Bytes(size, 7));
        ASSERT_FALSE(identity.has_value()) << size;
        EXPECT_EQ(identity.error(), ConnectError::invalid("an identity secret is 32 bytes"));
    }
}

TEST(Identity, GeneratedIdentitiesDiffer) {
    std::set<DeviceId> ids;
    for (int i = 0; i < 8; ++i) {
        const auto identity = generate_identity();
        // Its secret makes it again.
        EXPECT_EQ(identity_from_secret(identity.secret())->device_id(), identity.device_id());
        ids.insert(identity.device_id());
    }
    // A set drops duplicates, so eight entries mean eight different ids.
    EXPECT_EQ(ids.size(), 8u);
}

TEST(Identity, RandomBytes) {
    EXPECT_TRUE(random_bytes(0).empty());
    const auto a = random_bytes(32);
    const auto b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(IdentityDeviceId, TextAndDebugForms) {
    const auto id = test::id_of(test::kKeyA);
    EXPECT_EQ(id.text(), test::kKeyA);
    EXPECT_EQ(fmt::format("{}", id), test::kKeyA);
    EXPECT_EQ(id.debug_text(), "DeviceId(d75a9801\u2026)");
    // The same text with the ellipsis as its three UTF-8 bytes: both lines pass only if the
    // compiler encodes the escape above as UTF-8.
    EXPECT_EQ(id.debug_text(), "DeviceId(d75a9801\xe2\x80\xa6)");
}

TEST(IdentityDeviceId, ParsesText) {
    std::string upper(test::kKeyA);
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"lower case", std::string(test::kKeyA), true},
        {"upper case", upper, true},
        {"63 digits", std::string(test::kKeyA.substr(0, 63)), false},
        {"65 digits", std::string(test::kKeyA) + "0", false},
        {"a bad digit", "x" + std::string(test::kKeyA.substr(1)), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto id = parse_device_id(c.text);
        if (c.ok) {
            EXPECT_EQ(id, test::id_of(test::kKeyA)) << c.what;
        } else {
            EXPECT_EQ(id, std::unexpected(ConnectError::invalid("a device id is 64 hex digits"))) << c.what;
        }
    }
}

}  // namespace
}  // namespace corvane::link
