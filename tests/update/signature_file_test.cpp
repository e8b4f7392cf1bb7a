/*
 * Checks the small text file that vouches for an update: reading it, verifying it against a key
 * and the last accepted number, and the hashing of the program it names. Parsing tests build files
 * from text with file_of, so that malformed values can be written as easily as good ones.
 * Verifying tests use freshly made signers, because there the signature must really match. The
 * remaining tests cover the update key's text form, the wording of errors and the size limit for
 * hashing.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "corvane/update/signature_file.hpp"
#include "support/child_process.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

using testing::TestSigner;

// The span only views the text and copies nothing. Passing a temporary string is fine within one
// call expression, since it lives until that expression ends, but the span must not be kept beyond
// it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Right in form, which is all the parser looks at: 64 lowercase hex digits.
const std::string kSha(64, 'a');
// 64 bytes of 0x00 in base64: 86 "A" and "==".
const std::string kSig = std::string(86, 'A') + "==";

// `seq` is text and not a number so that forms such as "007" or "+7" can be written. `tail` is
// whatever follows the signature: an empty one leaves out the last line end, and "\n\n" adds an
// empty line.
std::string file_of(std::string_view seq, std::string_view sha, std::string_view sig, std::string_view tail = "\n") {
    return fmt::format("corvane-update-v1\nseq {}\nsha256 {}\nsig {}{}", seq, sha, sig, tail);
}

TEST(SignatureFileParsing, ReadsTheFourLines) {
    const auto parsed = parse_signature_file(bytes_of(file_of("42", kSha, kSig)));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->seq, 42u);
    EXPECT_EQ(parsed->sha256, kSha);
    EXPECT_EQ(parsed->sig, (std::array<std::uint8_t, 64>{}));

    const auto crlf = fmt::format("corvane-update-v1\r\nseq 42\r\nsha256 {}\r\nsig {}\r\n", kSha, kSig);
    // The whole parsed value is compared, so CRLF line ends must leave no trace in any field. The
    // next check does the same for a missing final line end.
    EXPECT_EQ(parse_signature_file(bytes_of(crlf)), parsed);
    EXPECT_EQ(parse_signature_file(bytes_of(file_of("42", kSha, kSig, ""))), parsed);
}

TEST(SignatureFileParsing, RefusesEachFaultWithItsText) {
    const std::string not_update = "the signature file is not a Corvane update's (its first line is not corvane-update-v1)";
    const std::string not_three = "the signature file has not the three lines seq, sha256 and sig";
    const std::string more = "the signature file has more in it than a signature";
    const std::string seq = "the signature file's seq is not a number";
    const std::string sha = "the signature file's sha256 is not 64 lowercase hex digits";
    const std::string sig = "the signature file's sig is not a signature (64 bytes in base64)";
    struct Case {
        const char* what;
        std::string file;
        std::string text;
    };
    // Several rows fix the order of the checks. A file with both an extra line and the number "x"
    // is refused for the extra line, so the shape is judged before the values. A stray 0xFF after
    // the last line is reported as not being text, though it is an extra line as well. The number
    // 18446744073709551616 is 2^64, one more than 64 bits hold, and 84 base64 characters decode to
    // 63 bytes.
    const Case cases[] = {
        {"empty", "", not_update},
        {"another version", "corvane-update-v2\nseq 1\n", not_update},
        {"a byte order mark", "\xEF\xBB\xBF" + file_of("1", kSha, kSig), not_update},
        {"no sig line", fmt::format("corvane-update-v1\nseq 1\nsha256 {}\n", kSha), not_three},
        {"lines swapped", fmt::format("corvane-update-v1\nsha256 {}\nseq 1\nsig {}\n", kSha, kSig), not_three},
        {"no space after the word", fmt::format("corvane-update-v1\nseq\nsha256 {}\nsig {}\n", kSha, kSig), not_three},
        {"an empty line", fmt::format("corvane-update-v1\n\nseq 1\nsha256 {}\nsig {}\n", kSha, kSig), not_three},
        {"an empty line after", file_of("1", kSha, kSig, "\n\n"), more},
        {"an extra line before a bad number", file_of("x", kSha, kSig, "\nmore\n"), more},
        {"007", file_of("007", kSha, kSig), seq},
        {"+7", file_of("+7", kSha, kSig), seq},
        {"7 and a space", file_of("7 ", kSha, kSig), seq},
        {"empty seq", file_of("", kSha, kSig), seq},
        {"beyond 64 bits", file_of("18446744073709551616", kSha, kSig), seq},
        {"upper-case hex", file_of("1", std::string(64, 'A'), kSig), sha},
        {"63 digits", file_of("1", std::string(63, 'a'), kSig), sha},
        {"65 digits", file_of("1", std::string(65, 'a'), kSig), sha},
        {"sig without padding", file_of("1", kSha, std::string(86, 'A')), sig},
        {"sig with a space after", file_of("1", kSha, kSig + " "), sig},
        {"sig of 63 bytes", file_of("1", kSha, std::string(84, 'A')), sig},
        {"not text", file_of("1", kSha, kSig) + "\xFF", "the signature file is not text"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_signature_file(bytes_of(c.file));
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error(), UpdateError::malformed(c.text)) << c.what;
    }
    // The two ends of the range are accepted: 2^64 - 1 here and 0 below.
    EXPECT_EQ(parse_signature_file(bytes_of(file_of("18446744073709551615", kSha, kSig)))->seq, 18446744073709551615u);
    EXPECT_EQ(parse_signature_file(bytes_of(file_of("0", kSha, kSig)))->seq, 0u);
}

TEST(SignatureFileParsing, TakesAtMost4096Bytes) {
    // No valid file comes near the limit: one of 4096 bytes gets as far as its first line.
    const std::string exact(4096, 'x');
    EXPECT_EQ(parse_signature_file(bytes_of(exact)).error(),
              UpdateError::malformed("the signature file is not a Corvane update's (its first line is not corvane-update-v1)"));
    // One byte more changes the complaint from the first line to the size, so the size is checked
    // before the content.
    const auto too_large = parse_signature_file(bytes_of(exact + "x"));
    EXPECT_EQ(too_large.error(), UpdateError::too_large(4096));
    EXPECT_EQ(too_large.error().message(), "it is larger than 4096 bytes");
}

TEST(SignatureFileVerifying, SignatureBeforeNumber) {
    const TestSigner signer;
    const TestSigner stranger;
    const auto good = signer.file(7, kSha, "\r\n");
    // The last argument is the last number accepted here, and the file's number must be greater: 7
    // passes against 6 but not against 7.
    EXPECT_EQ(verify_signature_file(signer.key(), bytes_of(good), 6)->seq, 7u);

    const auto same = verify_signature_file(signer.key(), bytes_of(good), 7);
    EXPECT_EQ(same.error(), UpdateError::old(7, 7));
    EXPECT_EQ(same.error().message(),
              "it is not newer than what is installed (its number is 7, and the last one here is 7): sign it again");
    // Zero is no exception: with 0 as the last number, the lowest that passes is 1.
    EXPECT_EQ(verify_signature_file(signer.key(), bytes_of(signer.file(0, kSha)), 0).error(), UpdateError::old(0, 0));

    // This file is both too old and signed by another key. Reporting the signature shows that the
    // number is not acted on until the signature holds.
    const auto forged_old = verify_signature_file(signer.key(), bytes_of(stranger.file(3, kSha)), 7);
    EXPECT_EQ(forged_old.error(), UpdateError::signature());
    EXPECT_EQ(forged_old.error().message(), "the signature is not by this PC's update key");

    // The signature covers the number and the hash: another number under the same sig fails.
    auto moved = good;
    moved.replace(moved.find("seq 7"), 5, "seq 8");
    // With 0 as the last number, 8 would be new enough, so only the signature can refuse this
    // file.
    EXPECT_EQ(verify_signature_file(signer.key(), bytes_of(moved), 0).error(), UpdateError::signature());
}

TEST(SignatureFileUpdateKey, Base64Of32Bytes) {
    const TestSigner signer;
    EXPECT_EQ(parse_update_key(signer.key_text() + "\r\n"), signer.key());
    // The bytes C2 A0 are a no-break space in UTF-8: trimming covers Unicode white space and not
    // just ASCII.
    EXPECT_EQ(parse_update_key("  " + signer.key_text() + "\xC2\xA0"), signer.key());
    const std::string key_error = "an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)";
    // 31 bytes, 33 bytes, nothing, a key cut short.
    for (const std::string& text : {std::string(40, 'A') + "AA==", std::string(44, 'A'), std::string(""),
                                   signer.key_text().substr(0, 43)}) {
        // 32 bytes take 44 base64 characters, the last of them "=". Forty-two characters and "=="
        // give 31 bytes, 44 without padding give 33, and the first 43 characters of a real key
        // lack the padding.
        EXPECT_EQ(parse_update_key(text).error(), UpdateError::malformed(key_error)) << text;
    }
}

TEST(SignatureFileErrors, DebugFormsNameTheVariant) {
    EXPECT_EQ(UpdateError::old(3, 5).debug_text(), "Old { seq: 3, last: 5 }");
    EXPECT_EQ(UpdateError::too_large(4096).debug_text(), "TooLarge { most: 4096 }");
    EXPECT_EQ(UpdateError::malformed("x").debug_text(), "Malformed(\"x\")");
    EXPECT_EQ(UpdateError::io("y").debug_text(), "Io(\"y\")");
    EXPECT_EQ(UpdateError::hash().to_error().message(), "the signature is for another program (the SHA-256 differs)");
    EXPECT_EQ(UpdateError::signature().debug_text(), "Signature");
}

TEST(SignatureFileHashing, HashesUpTo256MiB) {
    test::TempFolder temp;
    const auto path = temp.path() / "program";
    testing::write_text(path, "abc");
    auto file = platform::open_file(path);
    ASSERT_TRUE(file);
    // This is the well-known SHA-256 test value for "abc".
    EXPECT_EQ(file_sha256(*file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Sparse files: the size costs no disk.
    ASSERT_EQ(::truncate(path.c_str(), 268435456), 0);
    // 268435456 is 256 * 1024 * 1024, and the limit itself is still allowed. One byte more, below,
    // is refused.
    auto exact = platform::open_file(path);
    const auto hashed = file_sha256(*exact);
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(hashed->size(), 64u);
    ASSERT_EQ(::truncate(path.c_str(), 268435457), 0);
    auto over = platform::open_file(path);
    EXPECT_EQ(file_sha256(*over).error(), UpdateError::too_large(268435456));
}

TEST(SignatureFileHashing, HexLower) {
    // 0x00 and 0x0f show that each byte gives two digits, with its leading zero kept.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace corvane::update
