/*
 * Checks the self-made Ed25519 device certificate: its exact DER bytes, its private key encoding,
 * the walk that pulls the public key out of a certificate, and the verifier that compares this key
 * with an expected device id. The expected bytes are put together here from hex and from small DER
 * helpers, apart from the code under test. TbsParts holds the fields of a well-formed certificate;
 * a test swaps one of them, joins them and wraps the result with certificate_of. The certificates
 * wrapped this way carry a filler signature, so they are fit for the key walk and the verifier,
 * which do not look at it.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "identity/certificate.hpp"
#include "identity/device_verifier.hpp"
#include "link/testing/test_keys.hpp"
#include "link/testing/test_bytes.hpp"

namespace corvane::link {
namespace {

using test::from_hex;

// A DER element written by the test itself: the shortest length form, or `width` length bytes
// after 0x80 + width when a long form is wanted (leading zeros included).
Bytes element(std::uint8_t tag, const Bytes& content, std::size_t width = 0) {
    Bytes out{tag};
    if (width == 0 && content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        // One or two length bytes cover contents up to 65535 bytes, which is enough for the
        // certificates built here. A larger content needs an explicit width, or its upper length
        // bytes would be lost.
        if (width == 0) width = content.size() < 0x100 ? 1 : 2;
        out.push_back(static_cast<std::uint8_t>(0x80 + width));
        // The length goes out with its highest byte first. A content of 249 bytes at width 2 gives
        // 82 00 f9, where the shortest form is 81 f9.
        for (std::size_t i = width; i-- > 0;) {
            // Positions beyond the size of std::size_t are written as zero, since shifting by the
            // full width of the type or more is undefined.
            out.push_back(i < sizeof(std::size_t) ? static_cast<std::uint8_t>(content.size() >> (8 * i)) : 0);
        }
    }
    return cat({out, content});
}

// An encoded name of 20 bytes: 13 bytes of headers and attribute type, then the 7 letters. The
// inner length bytes (12, 10, 0e, 07) count those letters, so a text of another length needs all
// four changed.
const Bytes kName = cat({from_hex("3012 3110 300e 0603 550403 0c07"), bytes("corvane")});
const Bytes kEd25519 = from_hex("3005 0603 2b6570");

// The fields of a device certificate's to-be-signed part, byte for byte, so that single fields
// can be swapped for malformed ones.
struct TbsParts {
    // The default fields take 5, 18, 7, 20, 34, 20, 44 and 24 bytes, 172 together, which is the ac
    // in the header 30 81 ac. The order of the members is the order in the certificate.
    Bytes version = from_hex("a003 020102");
    Bytes serial = from_hex("0210 01112233445566778899aabbccddeeff");
    Bytes algorithm = kEd25519;
    Bytes issuer = kName;
    Bytes validity = cat({from_hex("3020 170d"), bytes("750101000000Z"), from_hex("180f"), bytes("99991231235959Z")});
    Bytes subject = kName;
    Bytes key_info = cat({from_hex("302a 3005 0603 2b6570 0321 00"), from_hex(test::kKeyA)});
    Bytes extensions = cat({from_hex("a316 3014 3012 0603 551d11 040b 3009 8207"), bytes("corvane")});

    Bytes joined() const { return cat({version, serial, algorithm, issuer, validity, subject, key_info, extensions}); }
};

Bytes certificate_of(const Bytes& tbs_content, std::size_t outer_width = 0, std::size_t tbs_width = 0) {
    // A BIT STRING of 65 bytes: a zero count of unused bits, then 64 filler bytes in place of a
    // signature.
    const Bytes signature = cat({from_hex("034100"), Bytes(64, 0x5a)});
    return element(0x30, cat({element(0x30, tbs_content, tbs_width), kEd25519, signature}), outer_width);
}

// Compares the whole certificate byte for byte. The serial is new for each certificate, so it is
// read from the result first and set into the expected bytes. The signature can be computed again
// and compared, because Ed25519 gives the same signature for the same key and message.
TEST(Certificate, IsExactlyTheDeviceCertificate) {
    const auto identity = test::identity_of(test::kSeedA);
    const auto made = build_certificate(identity);
    ASSERT_EQ(made.certificate.size(), 252u);
    // The serial starts at byte 13: 3 bytes of outer header, 3 of to-be-signed header, 5 of
    // version and 2 of the serial's own tag and length.
    const Bytes serial(made.certificate.begin() + 13, made.certificate.begin() + 29);

    const Bytes tbs = cat({from_hex("3081ac a003020102 0210"), serial, kEd25519, kName,
                           from_hex("3020 170d"), bytes("750101000000Z"), from_hex("180f"), bytes("99991231235959Z"),
                           kName, from_hex("302a 3005 0603 2b6570 0321 00"), from_hex(test::kKeyA),
                           from_hex("a316 3014 3012 0603 551d11 040b 3009 8207"), bytes("corvane")});
    ASSERT_EQ(tbs.size(), 175u);
    Bytes signature(crypto_sign_BYTES);
    Bytes signing_key(crypto_sign_SECRETKEYBYTES);
    Bytes public_key(crypto_sign_PUBLICKEYBYTES);
    // sodium_init gives 0 the first time and 1 if the library is already set up, so both count as
    // success; it has to run before the signing calls.
    ASSERT_EQ(sodium_init() >= 0, true);
    crypto_sign_seed_keypair(public_key.data(), signing_key.data(), from_hex(test::kSeedA).data());
    // The signature covers the to-be-signed element with its tag and length, 175 bytes, not just
    // the 172 bytes of content.
    crypto_sign_detached(signature.data(), nullptr, tbs.data(), tbs.size(), signing_key.data());

    const Bytes expected = cat({from_hex("3081f9"), tbs, kEd25519, from_hex("034100"), signature});
    EXPECT_EQ(made.certificate, expected);
}

// The encoding is 16 fixed bytes followed by the 32 bytes of the seed, 48 in all. The seed sits in
// an OCTET STRING (04 20) inside another one (04 22), hence the two headers in a row.
TEST(Certificate, KeyIsPkcs8OfTheSeed) {
    const auto made = build_certificate(test::identity_of(test::kSeedB));
    const Bytes key(made.private_key.view().begin(), made.private_key.view().end());
    EXPECT_EQ(key, cat({from_hex("302e 020100 3005 0603 2b6570 0422 0420"), from_hex(test::kSeedB)}));
}

TEST(Certificate, CertificatesOfOneIdentityDifferOnlyInSerialAndSignature) {
    const auto identity = test::identity_of(test::kSeedC);
    const auto first = build_certificate(identity).certificate;
    ASSERT_EQ(first.size(), 252u);
    for (int round = 0; round < 64; ++round) {
        const auto other = build_certificate(identity).certificate;
        ASSERT_EQ(other.size(), 252u);
        // The serial (bytes 13 to 28) is new each time; the signature over it (bytes 188 to 251)
        // changes with it; nothing else may.
        for (std::size_t i = 0; i < other.size(); ++i) {
            if ((i >= 13 && i <= 28) || i >= 188) continue;
            ASSERT_EQ(other[i], first[i]) << "byte " << i;
        }
        EXPECT_FALSE(std::equal(other.begin() + 13, other.begin() + 29, first.begin() + 13));
        // A clear top bit keeps the INTEGER positive without an extra zero byte, and a set lowest
        // bit keeps the first byte from being zero, which DER might require to be dropped. So the
        // serial stays 16 bytes long and the certificate 252.
        EXPECT_EQ(other[13] & 0x81, 0x01) << "the serial's first byte is odd and below 0x80";
        EXPECT_EQ(ed25519_key_from_cert(other), identity.device_id());
    }
}

// The lengths sit on both sides of each change of form: 127 is the last to fit in one byte, and
// 128, 256 and 65536 each need one length byte more than the value before them.
TEST(Certificate, DerTlv) {
    struct Case {
        std::uint8_t tag;
        std::size_t length;
        const char* header;
    };
    const Case cases[] = {
        {0x04, 0, "0400"},          {0x04, 1, "0401"},          {0x30, 127, "307f"},
        {0x30, 128, "308180"},      {0x30, 172, "3081ac"},      {0x30, 249, "3081f9"},
        {0x30, 255, "3081ff"},      {0x30, 256, "30820100"},    {0x03, 65535, "0382ffff"},
        {0x03, 65536, "0383010000"},
    };
    for (const auto& c : cases) {
        const Bytes content(c.length, 0xab);
        EXPECT_EQ(der_tlv(c.tag, content), cat({from_hex(c.header), content})) << c.length;
    }
}

// The walk takes lengths that are not in the shortest form, up to four length bytes, and does
// without the version and the extensions. In each case the same key must come out.
TEST(Certificate, KeyWalkReadsTheKey) {
    const TbsParts parts;
    struct Case {
        const char* what;
        Bytes certificate;
    };
    TbsParts without_version;
    without_version.version.clear();
    TbsParts long_serial;
    // Gives 02 82 00 02 00 ff, two length bytes for a content of two.
    long_serial.serial = element(0x02, from_hex("00ff"), 2);
    const Case cases[] = {
        {"the device certificate's form", certificate_of(parts.joined())},
        {"no version element (it is optional)", certificate_of(without_version.joined())},
        {"non-minimal outer lengths 82 00 f9", certificate_of(parts.joined(), 2, 2)},
        {"four length bytes", certificate_of(parts.joined(), 4, 4)},
        {"a long-form length below 128 inside", certificate_of(long_serial.joined())},
        {"nothing after the key", certificate_of(cat({parts.version, parts.serial, parts.algorithm, parts.issuer,
                                                      parts.validity, parts.subject, parts.key_info}))},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519_key_from_cert(c.certificate), test::id_of(test::kKeyA)) << c.what;
}

TEST(Certificate, KeyWalkRefusesMalformedCertificates) {
    const TbsParts parts;
    const auto good = certificate_of(parts.joined());
    // Starts from fresh fields on each call, so changes do not add up, and the enclosing lengths
    // are computed again. The refusal then comes from the changed field and not from a wrong outer
    // length.
    const auto changed = [&](auto change) {
        TbsParts tbs;
        change(tbs);
        return certificate_of(tbs.joined());
    };
    // Overwrites one byte of the finished certificate and leaves the lengths as they are. Byte 0
    // is the outer tag, 1 and 2 its length, 3 the to-be-signed tag, and 5 that part's length
    // value.
    const auto patched = [&](std::size_t at, std::uint8_t value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    auto with_trailing = good;
    with_trailing.push_back(0x00);
    const Bytes key_bytes = from_hex(test::kKeyA);

    struct Case {
        const char* what;
        Bytes certificate;
    };
    // Without a subject, the key element moves into the subject's place and the extensions into
    // the key's; with the extensions gone too, nothing is left there. The 45-byte key element
    // holds the right key but is refused, so the tolerance for long lengths does not extend to
    // this element. The X25519 case differs from a good one in a single byte, 6e for 70, so size
    // alone cannot tell them apart.
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x30}},
        {"an outer element with no content", {0x30, 0x00}},
        {"trailing bytes after the outer element", with_trailing},
        {"an outer element of tag 0x31", patched(0, 0x31)},
        {"an indefinite outer length", patched(1, 0x80)},
        {"five length bytes", certificate_of(parts.joined(), 5)},
        {"an outer length past the end", Bytes(good.begin(), good.end() - 1)},
        {"cut inside the key", Bytes(good.begin(), good.begin() + 150)},
        {"a to-be-signed part that is no SEQUENCE", patched(3, 0x31)},
        {"a to-be-signed length past the outer content", patched(5, 0xff)},
        {"a to-be-signed part with no content", element(0x30, cat({from_hex("3000"), kEd25519}))},
        {"a version element of another tag", changed([](TbsParts& t) { t.version[0] = 0xa1; })},
        {"a serial that is no INTEGER", changed([](TbsParts& t) { t.serial[0] = 0x03; })},
        {"an issuer that is no SEQUENCE", changed([](TbsParts& t) { t.issuer[0] = 0x31; })},
        {"no subject", changed([](TbsParts& t) { t.subject.clear(); })},
        {"no subject and no extensions", changed([](TbsParts& t) { t.subject.clear(), t.extensions.clear(); })},
        {"a key element with a long-form length (45 bytes)",
         changed([&](TbsParts& t) { t.key_info = cat({from_hex("30812a 3005 0603 2b6570 0321 00"), key_bytes}); })},
        {"an X25519 key of the same size",
         changed([&](TbsParts& t) { t.key_info = cat({from_hex("302a 3005 0603 2b656e 0321 00"), key_bytes}); })},
        {"a key bit string with unused bits",
         changed([&](TbsParts& t) { t.key_info = cat({from_hex("302a 3005 0603 2b6570 0321 01"), key_bytes}); })},
        {"an Ed448 key",
         changed([](TbsParts& t) { t.key_info = cat({from_hex("3043 3005 0603 2b6571 033a 00"), Bytes(57, 0x11)}); })},
        {"a P-256 key", changed([](TbsParts& t) {
             t.key_info = cat({from_hex("3059 3013 0607 2a8648ce3d0201 0608 2a8648ce3d030107 0342 0004"),
                               Bytes(64, 0x22)});
         })},
        {"an RSA key", changed([](TbsParts& t) {
             // The leading zero keeps the modulus positive, as its next byte, c3, has the top bit
             // set.
             const auto modulus = element(0x02, cat({Bytes{0x00}, Bytes(256, 0xc3)}));
             const auto rsa_key = element(0x30, cat({modulus, from_hex("0203010001")}));
             t.key_info = element(0x30, cat({from_hex("300d 0609 2a864886f70d010101 0500"),
                                            element(0x03, cat({Bytes{0x00}, rsa_key}))}));
         })},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519_key_from_cert(c.certificate), std::nullopt) << c.what;
}

// A certificate whose key cannot be read gives BadEncoding even when no id is expected, so that
// refusal comes before the comparison. An absent expected id refuses a good certificate as well;
// it does not mean that any device will do.
TEST(CertificateDeviceVerifier, AcceptsExactlyTheExpectedKey) {
    const auto a = test::identity_of(test::kSeedA);
    const auto certificate_a = build_certificate(a).certificate;
    const TbsParts parts;
    auto p256 = parts;
    p256.key_info = cat({from_hex("3059 3013 0607 2a8648ce3d0201 0608 2a8648ce3d030107 0342 0004"), Bytes(64, 0x22)});
    const auto not_ed25519 = certificate_of(p256.joined());
    const auto id_a = a.device_id();
    const auto id_b = test::id_of(test::kKeyB);

    struct Case {
        const char* what;
        std::optional<DeviceId> expected;
        Bytes certificate;
        std::expected<DeviceId, CertificateRefusal> result;
    };
    const Case cases[] = {
        {"the expected key", id_a, certificate_a, id_a},
        {"another device's key", id_b, certificate_a, std::unexpected(CertificateRefusal::UnexpectedDeviceId)},
        {"no expected key at all", std::nullopt, certificate_a,
         std::unexpected(CertificateRefusal::UnexpectedDeviceId)},
        {"a key of another kind", id_a, not_ed25519, std::unexpected(CertificateRefusal::BadEncoding)},
        {"a key of another kind, nothing expected", std::nullopt, not_ed25519,
         std::unexpected(CertificateRefusal::BadEncoding)},
        {"no certificate bytes", id_a, {}, std::unexpected(CertificateRefusal::BadEncoding)},
    };
    for (const auto& c : cases) {
        // The free function and the class must agree on every case, the kind of refusal included.
        EXPECT_EQ(check_peer_certificate(c.expected, c.certificate), c.result) << c.what;
        EXPECT_EQ(DeviceVerifier(c.expected).check(c.certificate), c.result) << c.what;
    }
    EXPECT_EQ(refusal_text(CertificateRefusal::UnexpectedDeviceId), "unexpected device id");
}

TEST(CertificateDeviceVerifier, IgnoresDatesAndTheSignature) {
    // A validity that ended long ago, or has not begun, and a signature of nothing at all.
    TbsParts expired;
    expired.validity = cat({from_hex("301e 170d"), bytes("700101000000Z"), from_hex("170d"), bytes("710101000000Z")});
    TbsParts future;
    // Tag 18 is the time form with a four-digit year; the form with tag 17 has two digits and
    // cannot express the year 9000. The two 15-character times with their headers make 34 bytes,
    // the 22 in front.
    future.validity = cat({from_hex("3022 180f"), bytes("90000101000000Z"), from_hex("180f"), bytes("99991231235959Z")});
    for (const auto& tbs : {expired, future}) {
        EXPECT_EQ(check_peer_certificate(test::id_of(test::kKeyA), certificate_of(tbs.joined())),
                  test::id_of(test::kKeyA));
    }
}

// The debug text shows the first four bytes of the id in hex, then an ellipsis character (U+2026).
TEST(CertificateDeviceVerifier, DebugForm) {
    EXPECT_EQ(DeviceVerifier(std::nullopt).debug_text(), "DeviceVerifier { expected: None }");
    EXPECT_EQ(DeviceVerifier(test::id_of(test::kKeyB)).debug_text(),
              "DeviceVerifier { expected: Some(DeviceId(3d4017c3\u2026)) }");
}

}  // namespace
}  // namespace corvane::link
