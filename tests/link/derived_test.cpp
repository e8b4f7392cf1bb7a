/*
 * Checks the values derived from device keys and secrets against fixed results: room keys and ids,
 * wake tokens and ids, pairing codes and proofs, candidate MACs, and the HMAC-SHA256 function
 * itself. Both ends of a connection have to arrive at the same bytes, so a change in any expected
 * value here means that old and new programs no longer understand each other. Functions that take
 * text or bytes of free length are also given input of the wrong size, which must come back as an
 * Invalid error.
 */
#include <gtest/gtest.h>

#include "corvane/link/derived.hpp"
#include "link/testing/test_bytes.hpp"
#include "link/testing/test_keys.hpp"

// Expected values come from an independent SHA-256 and HMAC-SHA256 implementation.
namespace corvane::link {
namespace {

using test::array_from_hex;
using test::from_hex;
using test::id_of;

DeviceId filled(std::uint8_t byte) {
    ByteArray<32> key;
    key.fill(byte);
    return DeviceId(key);
}

TEST(Derived, RoomKeysAndIds) {
    struct Case {
        std::string_view key;
        const char* room;
    };
    const Case cases[] = {
        {test::kKeyA, "2cdfdf5daea6355f3633987c9efb4eec"},
        {test::kKeyB, "bb2e5647c78450672874e12087c273cb"},
        {test::kKeyC, "0148fec9b5c2c637e89ab35066f06c9e"},
    };
    for (const auto& c : cases) {
        // The key is 16 bytes and the id is the same value written as 32 hex digits, so one
        // expected text serves both checks.
        EXPECT_EQ(room_key(id_of(c.key)), array_from_hex<16>(c.room));
        EXPECT_EQ(room_id(id_of(c.key)), c.room);
    }
}

TEST(Derived, WakeTokensAndIds) {
    struct Case {
        std::string_view secret;
        const char* token;
        const char* id;
    };
    const Case cases[] = {
        {test::kSeedA, "e2a6fcbc7c946d76ccc357052755668e351fc912a202b3bc4c08eae8f788d696",
         "f9a2151ee523163a608c314d6ab5261f"},
        {test::kSeedB, "926fd0a047d912ad076fa69aa5fca908ec744e347221b772c430884b93ec590a",
         "5fa5ec0139b7cd2f027dbcc6409c2173"},
        {test::kSeedC, "2ae290df16745715a24579c94fc220de18a453de5d0349aa6348537be6210ed1",
         "af6655030ed4e18e3c99cb2e50522a6f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wake_token(array_from_hex<32>(c.secret)), c.token);
        // The id is derived from the expected token and not from the one just computed, so a fault
        // in one step is not reported in the other.
        EXPECT_EQ(wake_id(c.token), c.id);
        EXPECT_EQ(wake_id(upper_case(c.token)), c.id) << "tokens are read in either case";
    }
    const auto invalid = std::unexpected(ConnectError::invalid("a wake token is 64 hex digits"));
    // One digit too few, one too many, the right length with a letter that is no hex digit, and no
    // text at all give the same error.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'x'), std::string()}) {
        EXPECT_EQ(wake_id(bad), invalid) << bad;
    }
}

TEST(Derived, PairingCodes) {
    struct Case {
        const char* what;
        DeviceId host;
        DeviceId client;
        const char* code;
    };
    // The code depends on which key is the host's and which the client's, so both sides must pass
    // them in the same order. It is a text of six digits: the value 4627 becomes "004627", and
    // keeping it as a number would lose the zeros.
    const Case cases[] = {
        {"host A, client B", id_of(test::kKeyA), id_of(test::kKeyB), "961893"},
        {"the keys swapped give another code", id_of(test::kKeyB), id_of(test::kKeyA), "720720"},
        {"host A, client C", id_of(test::kKeyA), id_of(test::kKeyC), "740396"},
        {"one key twice", id_of(test::kKeyA), id_of(test::kKeyA), "956209"},
        {"a value below 10000 keeps its leading zeros", id_of(test::kKeyA), filled(0x70), "004627"},
    };
    for (const auto& c : cases) EXPECT_EQ(pairing_code(c.host, c.client), c.code) << c.what;
}

// The variant for texts must give the same codes as the one for ids. Both ids are checked for
// their length, the first with 63 digits and the second with 65.
TEST(Derived, PairingCodesFromIdTexts) {
    EXPECT_EQ(pairing_code_from_ids(test::kKeyA, test::kKeyB), "961893");
    EXPECT_EQ(pairing_code_from_ids(upper_case(std::string(test::kKeyA)), test::kKeyB), "961893") << "either case";
    EXPECT_EQ(pairing_code_from_ids(test::kKeyA, test::hex_of(filled(0x70).bytes())), "004627");
    const auto invalid = std::unexpected(ConnectError::invalid("a device id is 64 hex digits"));
    EXPECT_EQ(pairing_code_from_ids(test::kKeyA.substr(1), test::kKeyB), invalid) << "a short host id";
    EXPECT_EQ(pairing_code_from_ids(test::kKeyA, std::string(test::kKeyB) + "0"), invalid) << "a long client id";
}

TEST(Derived, DeviceIdOfSecret) {
    EXPECT_EQ(device_id_of_secret(from_hex(test::kSeedA)), test::kKeyA);
    EXPECT_EQ(device_id_of_secret(from_hex(test::kSeedC)), test::kKeyC);
    // Secrets of 31 and 33 bytes are refused, not padded or cut to size.
    const auto invalid = std::unexpected(ConnectError::invalid("an identity secret is 32 bytes"));
    EXPECT_EQ(device_id_of_secret(Bytes(31, 1)), invalid);
    EXPECT_EQ(device_id_of_secret(Bytes(33, 1)), invalid);
}

TEST(Derived, PairingProofs) {
    const auto secret = array_from_hex<16>("009e604a6e419cd6a010ed980eea3d8a");
    // The order of the two ids is part of the proof: the same secret with the ids swapped gives
    // other bytes.
    EXPECT_EQ(pairing_proof(secret, id_of(test::kKeyA), id_of(test::kKeyB)),
              array_from_hex<32>("c26188951b45875f3313f7da488f1c651dc0eb9c5301b6e002d6ee64090bf874"));
    EXPECT_EQ(pairing_proof(secret, id_of(test::kKeyB), id_of(test::kKeyA)),
              array_from_hex<32>("01b479d7011d18a629b64d6d562746f5b14ea177d8a06c7e059912f142be3b00"));
}

TEST(Derived, CandidateMacs) {
    const auto key = array_from_hex<32>(test::kSeedC);
    const std::vector<std::string> two = {"192.0.2.1:5000", "[2001:db8::1]:6000"};
    struct Case {
        const char* what;
        std::uint8_t role;
        std::uint64_t round;
        std::vector<std::string> list;
        const char* mac;
    };
    // Changing the role byte alone changes the MAC, so a list signed for one side does not pass
    // for the other. Two empty texts join to a single comma and thus differ from an empty list,
    // which adds nothing. The largest round shows that all 64 bits are accepted.
    const Case cases[] = {
        {"host, round 7, two candidates", 1, 7, two, "b299a32ee783b64af8f53488d063b3110c5982a25672a12b668370b31843cf97"},
        {"the client's role byte alone changes it", 0, 7, two,
         "cf2d297ad3fd04c2658bed0d46dc9967b1cc1faf3f9413af26205c1a4352a491"},
        {"an empty list still covers label, role and round", 1, 0, {},
         "fbab4fb74ca8d94e494137b82fef88bc07e705a4f729d810e140778bd7ae6ac8"},
        {"empty list, client", 0, 0, {}, "99a4e8833fe6e54bf9462380c38124977b9ab02b761679e2aa60ca770736b7bd"},
        {"the largest round", 1, UINT64_MAX, {"10.0.0.2:9"},
         "e9fa31e4e1221aa6a3154f9c9f86794c8476d0992e1888b9d67d656394f43cf2"},
        {"two empty texts are one comma", 1, 1, {"", ""},
         "499c569a0f188fe379ce4255925ece50c6ba4ed12af4ec8dada540d039527236"},
    };
    for (const auto& c : cases) EXPECT_EQ(cands_mac(key, c.role, c.round, c.list), array_from_hex<32>(c.mac)) << c.what;
}

TEST(Derived, HmacSha256) {
    // RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
    const auto hi = from_hex("4869205468657265");
    EXPECT_EQ(hmac_sha256(Bytes(20, 0x0b), {hi}),
              array_from_hex<32>("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    const std::string_view key = "Jefe";
    const std::string_view what = "what do ya want for nothing?";
    const auto expected2 = array_from_hex<32>("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_sha256(as_bytes(key), {as_bytes(what)}), expected2);
    // Cutting the message into "what", an empty part and the rest gives the same result as passing
    // it whole. The cuts are not marked in the hash, so a caller that needs them must put
    // separators into the parts.
    EXPECT_EQ(hmac_sha256(as_bytes(key), {as_bytes(what.substr(0, 4)), {}, as_bytes(what.substr(4))}), expected2)
        << "the parts are concatenated";
    const std::string_view large = "Test Using Larger Than Block-Size Key - Hash Key First";
    // SHA-256 works on blocks of 64 bytes, and HMAC replaces a longer key, here 131 bytes, by its
    // hash first.
    EXPECT_EQ(hmac_sha256(Bytes(131, 0xaa), {as_bytes(large)}),
              array_from_hex<32>("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

}  // namespace
}  // namespace corvane::link
