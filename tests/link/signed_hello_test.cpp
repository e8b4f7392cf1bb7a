/*
 * Tests the byte layout, the signing and the checking of the hello a client sends and of the
 * welcome or reject a host answers with. Transcripts are first compared with bytes put together by
 * hand, then the signing functions with fixed signatures. After that a hello and its answers pass
 * through their text form and are verified on the other side, and last a table of good and
 * defective answers goes through verify_host_answer. The tests share one client, one host and one
 * nonce, and that nonce ties an answer to its hello.
 */
#include <gtest/gtest.h>

#include "identity/signed_hello.hpp"
#include "link/testing/test_keys.hpp"
#include "link/testing/test_bytes.hpp"

// Signatures below were made with an independent Ed25519 implementation over transcripts built
// from the byte tables; the client is seed A and the host seed B.
namespace corvane::link {
namespace {

using test::array_from_hex;
using test::from_hex;

// The same sixteen bytes are written out again as text in parties() and in the expected messages,
// so a change here has to be made there too.
const Nonce kHelloNonce = array_from_hex<16>("000102030405060708090a0b0c0d0e0f");
// Enters a transcript as these 32 raw bytes, but a hello's pair field as 64 hex digits.
const PairingProof kHelloProof = array_from_hex<32>("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
constexpr std::uint64_t kTs = 1700000000123;
const Bytes kHelloRoomB = from_hex("bb2e5647c78450672874e12087c273cb");
// kTs as eight big-endian bytes: 1700000000123 is 0x18bcfe5687b, filled up with zeros on the left.
const Bytes kTsBytes = from_hex("0000018bcfe5687b");

// The transcript's shared middle: room key of host B, host key B, client key A, the nonce.
Bytes parties() { return cat({kHelloRoomB, from_hex(test::kKeyB), from_hex(test::kKeyA), from_hex("000102030405060708090a0b0c0d0e0f")}); }

class SignedHello : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, so each identity has to stand
    // before the id taken from it.
    const Identity client = test::identity_of(test::kSeedA);
    const Identity host = test::identity_of(test::kSeedB);
    const DeviceId client_id = client.device_id();
    const DeviceId host_id = host.device_id();
};

TEST_F(SignedHello, HelloTranscripts) {
    const auto plain = hello_transcript(host_id, client_id, "Office PC", kHelloNonce, kTs, std::nullopt, false);
    // The explicit length 17 keeps the label's closing zero byte, which a string_view made from
    // the literal alone would drop. The name stands behind its length in two big-endian bytes,
    // 0009 here, and the last two bytes say that there is no proof and no resume.
    EXPECT_EQ(plain, cat({bytes(std::string_view("corvane hello v1\0", 17)), parties(), kTsBytes, from_hex("0009"),
                          bytes("Office PC"), from_hex("00"), from_hex("00")}));
    // Label 17, room key 16, host key 32, client key 32, nonce 16, time 8, name length 2 and two
    // flag bytes make 125; the name adds its 9 bytes.
    EXPECT_EQ(plain.size(), 125u + 9);

    const auto pairing = hello_transcript(host_id, client_id, "Office PC", kHelloNonce, kTs, kHelloProof, false);
    EXPECT_EQ(pairing, cat({bytes(std::string_view("corvane hello v1\0", 17)), parties(), kTsBytes, from_hex("0009"),
                            bytes("Office PC"), from_hex("01"), Bytes(kHelloProof.begin(), kHelloProof.end()), from_hex("00")}));
    // The proof's flag byte is there in both forms, as 00 or 01, so a proof adds just its own 32
    // bytes: 134 becomes 166.
    EXPECT_EQ(pairing.size(), plain.size() + 32);

    // Empty and zero values keep their place: the name still has its length 0000 and the time its
    // eight bytes, so the fields behind them do not shift. Only the last byte, now 01, stands for
    // the resume.
    const auto resuming = hello_transcript(host_id, client_id, "", kHelloNonce, 0, std::nullopt, true);
    EXPECT_EQ(resuming, cat({bytes(std::string_view("corvane hello v1\0", 17)), parties(), Bytes(8, 0), from_hex("0000"),
                             from_hex("00"), from_hex("01")}));
}

TEST_F(SignedHello, AnswerTranscripts) {
    // An answer has neither time nor flags: behind the shared middle comes one text, the name or
    // the reason, with a two-byte length. The label is what separates a welcome from a reject with
    // the same text.
    EXPECT_EQ(answer_transcript(kWelcomeLabel, host_id, client_id, kHelloNonce, "Living room"),
              cat({bytes(std::string_view("corvane welcome v1\0", 19)), parties(), from_hex("000b"), bytes("Living room")}));
    // 19 bytes of label, 96 of shared middle and 2 of length, with nothing behind them for an
    // empty name.
    EXPECT_EQ(answer_transcript(kWelcomeLabel, host_id, client_id, kHelloNonce, "").size(), 117u);
    EXPECT_EQ(answer_transcript(kRejectLabel, host_id, client_id, kHelloNonce, "not_paired"),
              cat({bytes(std::string_view("corvane reject v1\0", 18)), parties(), from_hex("000a"), bytes("not_paired")}));
}

TEST_F(SignedHello, SignsHellos) {
    // proof is what sign_hello is given, pair what the finished hello must carry for it; both are
    // empty or both are set.
    struct Case {
        const char* what;
        std::optional<PairingProof> proof;
        bool resume;
        std::optional<std::string> pair;
        const char* sig;
    };
    // Ed25519 gives the same signature for the same key and message, so fixed values can be
    // compared. The rows differ only in proof and resume, and each has its own signature because
    // both are part of the transcript.
    const Case cases[] = {
        {"plain", std::nullopt, false, std::nullopt,
         "039b9ff420d1cf569f86ebf8a501f8185cc121f228df8f41999aae1595ea666120e4115cbe1d88d8b610d6b233f6299c1ae105f82b044ea"
         "6843cb2173aa68c06"},
        {"pairing", kHelloProof, false, "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
         "15127070306dde02c9ba0aad2df94775944513b9068c7a9431f7a2f6457ab011e00c288fb95664a293a7c999275ef0ae2e8ce77e2ae488a"
         "ef08b304f382eb809"},
        {"resuming", std::nullopt, true, std::nullopt,
         "22eae0c60c7d9e5f25581269de1dab0e30b0a3d6fc07cbbc34d861e1c2c6e03fa2d4557f3a996875be4748d5a6039f98e05b6ab10e46aa8"
         "d0eb44c990fbeaf0b"},
    };
    for (const auto& c : cases) {
        const auto hello = sign_hello(client, host_id, "Office PC", kHelloNonce, kTs, c.proof, c.resume);
        const Hello expected{1, std::string(test::kKeyA), "Office PC", "000102030405060708090a0b0c0d0e0f", kTs, c.pair,
                             c.resume, c.sig};
        EXPECT_EQ(hello, expected) << c.what;
    }
}

// A name may take at most 64 bytes, and a longer one is cut before it is signed, so that the name
// sent and the name signed are the same.
TEST_F(SignedHello, SignsTheClippedName) {
    struct Case {
        std::string name;
        std::string sent;
    };
    // The euro sign takes three bytes in UTF-8. Behind 62 letters it would end at byte 65, so it
    // is dropped whole and 62 bytes remain; behind 61 it ends exactly at 64 and stays, and only
    // the b is cut.
    const Case cases[] = {
        {repeated("a", 70), repeated("a", 64)},
        {repeated("a", 62) + "\u20ac", repeated("a", 62)},
        {repeated("a", 61) + "\u20ac" + "b", repeated("a", 61) + "\u20ac"},
    };
    for (const auto& c : cases) {
        const auto hello = sign_hello(client, host_id, c.name, kHelloNonce, kTs, std::nullopt, false);
        EXPECT_EQ(hello.name, c.sent);
        const auto signature = array_from_hex<64>(hello.sig);
        // The receiver knows only the name in the hello, so the transcript is rebuilt from the cut
        // name; a signature over the full one would fail here.
        EXPECT_TRUE(verify_signature(client_id, hello_transcript(host_id, client_id, c.sent, kHelloNonce, kTs, std::nullopt, false),
                                     signature));
        const auto welcome = sign_welcome(host, client_id, c.name, kHelloNonce);
        EXPECT_EQ(welcome.name, c.sent);
        EXPECT_EQ(verify_host_answer(host_id, client_id, kHelloNonce, welcome), (HostAnswer{HostAnswer::Kind::Welcome, c.sent}));
    }
}

TEST_F(SignedHello, SignsAnswers) {
    // A welcome carries a version and the host's id, while a reject has only reason, nonce and
    // signature. Whoever checks a reject must therefore already know which host it should come
    // from.
    EXPECT_EQ(sign_welcome(host, client_id, "Living room", kHelloNonce),
              (Welcome{1, std::string(test::kKeyB), "Living room", "000102030405060708090a0b0c0d0e0f",
                       "f9e75bff9b967fcee1376e8c0ffe9bb0d3f473fb2265137fb0d475ced69a3f544bc4a11ae52bbb386a3c94c886dab278c"
                       "71706e2c4371a4784ea504cc0d40002"}));
    EXPECT_EQ(sign_welcome(host, client_id, "", kHelloNonce).sig,
              "52737cb580f7fed9857669dffbe1045bd7378e36c17e1080702e9d1034f6ecb0ce038804153969ab1fed46e72495a66cedbbc162dc1d"
              "a6b052101bc531108f0a");
    EXPECT_EQ(sign_reject(host, client_id, "not_paired", kHelloNonce),
              (Reject{"not_paired", "000102030405060708090a0b0c0d0e0f",
                      "59440ce7d9079cd94e3e7ce568f86907fb0145c5a735eacce2a2da385c43beaaa48db86e8d5e308cf7caad2c2feb8ae05"
                      "01b8afb8fc3e609b8c90edaccc0a406"}));
}

TEST_F(SignedHello, HelloThenWelcomeOrRejectVerify) {
    const auto hello = sign_hello(client, host_id, "Office PC", kHelloNonce, kTs, std::nullopt, false);
    // The host reads the hello as it arrived and answers its nonce.
    const auto received = std::get<Hello>(*signal_from_text(signal_to_value(hello).dump()));
    // From here on the host side uses only values decoded from the received text, so a field
    // changed by the trip through text would break the signature check below.
    const auto nonce = array_from_hex<16>(received.nonce);
    const DeviceId from(array_from_hex<32>(received.id));
    EXPECT_TRUE(verify_signature(from, hello_transcript(host_id, from, received.name, nonce, received.ts, std::nullopt,
                                                        received.resume),
                                 array_from_hex<64>(received.sig)));

    const Signal welcome = sign_welcome(host, from, "Living room", nonce);
    const auto welcome_back = *signal_from_text(signal_to_value(welcome).dump());
    // The client checks against the nonce it sent, not one taken from the answer, so the host must
    // have given back the same bytes.
    EXPECT_EQ(verify_host_answer(host_id, client_id, kHelloNonce, welcome_back),
              (HostAnswer{HostAnswer::Kind::Welcome, "Living room"}));

    const Signal reject = sign_reject(host, from, "pairing_denied", nonce);
    EXPECT_EQ(verify_host_answer(host_id, client_id, kHelloNonce, *signal_from_text(signal_to_value(reject).dump())),
              (HostAnswer{HostAnswer::Kind::Reject, "pairing_denied"}));
}

// Answers made by hand, so that each can carry exactly one defect under a valid signature.
Welcome welcome_by(const Identity& signer, std::string name, const Nonce& nonce, const DeviceId& for_client,
                   std::string_view label = kWelcomeLabel, std::uint32_t v = 1) {
    // Unlike sign_welcome this does not cut the name, which lets a test sign one of 65 bytes. The
    // version is not part of the transcript, so a wrong v leaves the signature valid. Signing
    // comes first because the next line moves the name away.
    const auto sig = signer.sign(answer_transcript(label, signer.device_id(), for_client, nonce, name));
    return {v, signer.device_id().text(), std::move(name), test::hex_of(nonce), test::hex_of(sig)};
}

Reject reject_by(const Identity& signer, std::string reason, const Nonce& nonce, const DeviceId& for_client,
                 std::string_view label = kRejectLabel) {
    // The signer's id goes into the signed bytes only, as a Reject has no field for it.
    const auto sig = signer.sign(answer_transcript(label, signer.device_id(), for_client, nonce, reason));
    return {std::move(reason), test::hex_of(nonce), test::hex_of(sig)};
}

TEST_F(SignedHello, VerifiesTheHostsAnswer) {
    const auto other_host = test::identity_of(test::kSeedC);
    const auto other_client = test::id_of(test::kKeyC);
    const auto old_nonce = array_from_hex<16>("0f0e0d0c0b0a09080706050403020100");
    const auto good = welcome_by(host, "Living room", kHelloNonce, client_id);
    const auto good_reject = reject_by(host, "not_paired", kHelloNonce, client_id);
    const auto welcome = HostAnswer::Kind::Welcome;
    const auto reject = HostAnswer::Kind::Reject;
    // The one result expected for every refused answer. It does not tell which check refused, so a
    // row with two defects could pass with one of the checks gone.
    const HostAnswer invalid{};

    // Hex digits are compared by value, not as text, and the signature covers raw bytes, so upper
    // case changes nothing.
    auto in_upper_case = good;
    in_upper_case.id = upper_case(in_upper_case.id);
    in_upper_case.nonce = upper_case(in_upper_case.nonce);
    in_upper_case.sig = upper_case(in_upper_case.sig);
    auto renamed = good;
    renamed.name = "Living room 2";
    auto short_sig = good;
    short_sig.sig.pop_back();
    auto bad_sig_digit = good;
    bad_sig_digit.sig[0] = 'x';
    auto short_id = good;
    short_id.id.pop_back();
    auto short_nonce = good;
    short_nonce.nonce.pop_back();
    // The signature stays valid here, since the transcript is rebuilt with the expected host's id
    // and not with this field. Only a comparison of the id itself can refuse the answer.
    auto claims_other_id = good;
    claims_other_id.id = other_host.device_id().text();
    auto reject_short_sig = good_reject;
    reject_short_sig.sig.pop_back();
    auto reject_reworded = good_reject;
    reject_reworded.reason = "no_session";

    struct Case {
        const char* what;
        Signal answer;
        HostAnswer expected;
    };
    // The first rows are accepted, with 64 bytes as the longest text; the others must give
    // invalid. A client id appears in no answer, so one made for another client fails only through
    // the signature. The swapped labels show that a signed welcome cannot serve as a reject or the
    // other way round, and the last two rows are signals of a kind that is no answer at all.
    const Case cases[] = {
        {"a welcome", good, {welcome, "Living room"}},
        {"a welcome in upper-case hex", in_upper_case, {welcome, "Living room"}},
        {"a welcome with an empty name", welcome_by(host, "", kHelloNonce, client_id), {welcome, ""}},
        {"a welcome with a 64-byte name", welcome_by(host, repeated("n", 64), kHelloNonce, client_id), {welcome, repeated("n", 64)}},
        {"a reject", good_reject, {reject, "not_paired"}},
        {"a reject with a 64-byte reason", reject_by(host, repeated("r", 64), kHelloNonce, client_id), {reject, repeated("r", 64)}},

        {"a welcome of the previous hello (old nonce)", welcome_by(host, "Living room", old_nonce, client_id), invalid},
        {"a welcome from another host, validly signed", welcome_by(other_host, "Living room", kHelloNonce, client_id), invalid},
        {"a welcome claiming another host's id", claims_other_id, invalid},
        {"a welcome of version 2, validly signed", welcome_by(host, "Living room", kHelloNonce, client_id, kWelcomeLabel, 2),
         invalid},
        {"a welcome with a 65-byte name, validly signed", welcome_by(host, repeated("n", 65), kHelloNonce, client_id), invalid},
        {"a welcome made for another client", welcome_by(host, "Living room", kHelloNonce, other_client), invalid},
        {"a welcome whose name was changed", renamed, invalid},
        {"a welcome signed with the reject label", welcome_by(host, "Living room", kHelloNonce, client_id, kRejectLabel),
         invalid},
        {"a welcome with a 127-digit sig", short_sig, invalid},
        {"a welcome with a sig that is no hex", bad_sig_digit, invalid},
        {"a welcome with a 63-digit id", short_id, invalid},
        {"a welcome with a 31-digit nonce", short_nonce, invalid},
        {"a reject signed with the welcome label", reject_by(host, "not_paired", kHelloNonce, client_id, kWelcomeLabel),
         invalid},
        {"a reject of the previous hello (old nonce)", reject_by(host, "not_paired", old_nonce, client_id), invalid},
        {"a reject from another host", reject_by(other_host, "not_paired", kHelloNonce, client_id), invalid},
        {"a reject made for another client", reject_by(host, "not_paired", kHelloNonce, other_client), invalid},
        {"a reject with a 65-byte reason, validly signed", reject_by(host, repeated("r", 65), kHelloNonce, client_id), invalid},
        {"a reject whose reason was changed", reject_reworded, invalid},
        {"a reject with a 127-digit sig", reject_short_sig, invalid},
        {"a hello", sign_hello(host, host_id, "x", kHelloNonce, kTs, std::nullopt, false), invalid},
        {"a cands", Cands{1, {}, std::string(64, '0')}, invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_host_answer(host_id, client_id, kHelloNonce, c.answer), c.expected) << c.what;
}

}  // namespace
}  // namespace corvane::link
