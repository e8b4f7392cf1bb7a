/*
 * Checks how a signed list of candidate texts is made and verified. make_cands takes a key, a role
 * byte, a round number and the texts and yields a Cands signal with a MAC in hex. verify_cands
 * takes the same key and role with a signal, and hands back round and list if the MAC fits. The
 * expected MACs are fixed values, so a mistake shared by both functions would still show.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "corvane/link/bytes.hpp"
#include "identity/cands_round.hpp"

namespace corvane::link {
namespace {

ByteArray<32> test_key() {
    ByteArray<32> key;
    std::iota(key.begin(), key.end(), 0);
    return key;
}

// The order counts, because the MAC is taken over the joined texts; swapping the two must make
// verification fail.
const std::vector<std::string> kTexts = {"10.0.0.5:5000", "[fd12::1]:5000"};
// HMAC-SHA256(key 00..1f, "corvane cands v1" NUL, role, round 7 big-endian, texts joined by ",").
constexpr auto kHostMac = "8df69325473298bcad4feb414edb03b556ebc862f235ed8ae428934faf3cbe93";
constexpr auto kClientMac = "c06318d7b644884e6d34b2e005fabc5a09a2200f6caf87062bb4967c814b6d13";

TEST(CandsRound, MakesTheSignalWithItsMac) {
    EXPECT_EQ(make_cands(test_key(), 1, 7, kTexts), (Cands{7, kTexts, kHostMac}));
    EXPECT_EQ(make_cands(test_key(), 0, 1, {}),
              (Cands{1, {}, "74398f2d34c69812298c635ee7012799fbf294282e090a23a14467a4f22c3b1e"}));
}

TEST(CandsRound, VerifiesOnlyAnUntouchedRoundOfTheGivenRole) {
    std::string upper_mac = kHostMac;
    for (auto& c : upper_mac) c = static_cast<char>(std::toupper(c));
    const std::vector<std::string> thirteen(13, "10.0.0.5:5000");

    struct Case {
        const char* what;
        Signal signal;
        std::uint8_t role;
        bool valid;
    };
    // Each refused case differs from a valid one in a single respect. The 13 texts carry a MAC
    // that make_cands computed over them, so their number is the reason for the refusal.
    const Case cases[] = {
        {"the host's round checked as the host's", Cands{7, kTexts, kHostMac}, 1, true},
        {"hex digits in either case", Cands{7, kTexts, upper_mac}, 1, true},
        {"the client's round checked as the client's", Cands{7, kTexts, kClientMac}, 0, true},
        {"a MAC made with the other role byte", Cands{7, kTexts, kClientMac}, 1, false},
        {"another round number", Cands{8, kTexts, kHostMac}, 1, false},
        {"a list in another order", Cands{7, {kTexts[1], kTexts[0]}, kHostMac}, 1, false},
        {"a mac of 63 digits", Cands{7, kTexts, std::string(kHostMac).substr(1)}, 1, false},
        {"a mac that is no hex", Cands{7, kTexts, std::string(64, 'g')}, 1, false},
        {"13 texts", make_cands(test_key(), 1, 7, thirteen), 1, false},
        {"another signal", Reject{"busy", "", ""}, 1, false},
    };
    for (const auto& c : cases) {
        const auto verified = verify_cands(test_key(), c.role, c.signal);
        EXPECT_EQ(verified.has_value(), c.valid) << c.what;
        if (verified) {
            EXPECT_EQ(verified->round, std::get<Cands>(c.signal).round) << c.what;
            EXPECT_EQ(verified->list, std::get<Cands>(c.signal).list) << c.what;
        }
    }
    // Twelve texts pass where thirteen fail, which fixes the limit from both sides.
    const std::vector<std::string> twelve(12, "10.0.0.5:5000");
    EXPECT_TRUE(verify_cands(test_key(), 0, make_cands(test_key(), 0, 3, twelve)));
}

}  // namespace
}  // namespace corvane::link
