/*
 * Checks how a host judges a signed hello. sign_hello makes a valid one, a test may alter it, and
 * check_hello returns either the decoded fields or the first problem found. The problems have a
 * fixed order: format first, then signature, then the clock.
 */
#include <gtest/gtest.h>

#include <functional>

#include "host/hello_check.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::link {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
const Nonce kNonce = test::array_from_hex<16>("00112233445566778899aabbccddeeff");
const PairingProof kProof = test::array_from_hex<32>(test::kSeedC);

TEST(HelloCheck, PassesWithEveryFieldDecoded) {
    const auto client = test::identity_of(test::kSeedB);
    const auto host = test::id_of(test::kKeyA);
    const auto hello = sign_hello(client, host, "Laptop", kNonce, kNow - 5, kProof, true);
    const auto checked = check_hello(hello, host, kNow);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->key, client.device_id());
    EXPECT_EQ(checked->name, "Laptop");
    EXPECT_EQ(checked->nonce, kNonce);
    EXPECT_EQ(checked->proof, kProof);
    EXPECT_TRUE(checked->resume);

    // The signature isn't renewed after this change, so the check must also hold when the case of
    // the id differs from what was signed.
    auto upper = hello;
    for (auto& c : upper.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(check_hello(upper, host, kNow)) << "the id is read in either case";
}

TEST(HelloCheck, ProblemsInTheirOrder) {
    const auto client = test::identity_of(test::kSeedB);
    const auto host = test::id_of(test::kKeyA);
    struct Case {
        const char* what;
        std::function<void(Hello&)> change;
        HelloProblem problem;
    };
    // Several rows break two rules at once to fix the order. A bad id with time 0 is Malformed,
    // and time 0 alone is BadSignature rather than Stale, because the timestamp is itself signed.
    const Case cases[] = {
        {"version 0", [](Hello& h) { h.v = 0; }, HelloProblem::Malformed},
        {"version 2 with a broken signature", [](Hello& h) { h.v = 2, h.sig = std::string(128, '0'); },
         HelloProblem::Malformed},
        {"a stale hello with a bad id", [](Hello& h) { h.id = "x", h.ts = 0; }, HelloProblem::Malformed},
        {"a nonce of 30 digits", [](Hello& h) { h.nonce.resize(30); }, HelloProblem::Malformed},
        {"an empty proof", [](Hello& h) { h.pair = ""; }, HelloProblem::Malformed},
        {"a proof added after signing", [](Hello& h) { h.pair = std::string(64, '1'); }, HelloProblem::BadSignature},
        {"another host's hello", [](Hello& h) { h.id = std::string(test::kKeyC); }, HelloProblem::BadSignature},
        {"a bad signature on a stale hello", [](Hello& h) { h.ts = 0; }, HelloProblem::BadSignature},
    };
    for (const auto& c : cases) {
        auto hello = sign_hello(client, host, "Laptop", kNonce, kNow, std::nullopt, false);
        // Applied after signing, so altering a signed field also breaks the signature.
        c.change(hello);
        const auto checked = check_hello(hello, host, kNow);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), c.problem) << c.what;
    }
}

TEST(HelloCheck, ClockWindow) {
    const auto client = test::identity_of(test::kSeedB);
    const auto host = test::id_of(test::kKeyA);
    // Signs with the given timestamp, so the signature holds and only the clock can fail.
    const auto at = [&](std::uint64_t ts, std::uint64_t now) {
        return check_hello(sign_hello(client, host, "L", kNonce, ts, std::nullopt, false), host, now);
    };
    // The limit is inclusive on both sides: 120'000 away passes and 120'001 is stale.
    EXPECT_TRUE(at(kNow - 120'000, kNow));
    EXPECT_TRUE(at(kNow + 120'000, kNow));
    EXPECT_EQ(at(kNow - 120'001, kNow).error(), HelloProblem::Stale);
    EXPECT_EQ(at(kNow + 120'001, kNow).error(), HelloProblem::Stale);
    EXPECT_TRUE(at(0, 120'000)) << "a clock before 1970 reads 0";
    // The largest timestamp guards against overflow: ts + 120'000 would wrap round to 119'999 and
    // look recent.
    EXPECT_EQ(at(~std::uint64_t{0}, 0).error(), HelloProblem::Stale);
    EXPECT_EQ(hello_problem_name(HelloProblem::BadSignature), "BadSignature");
}

}  // namespace
}  // namespace corvane::link
