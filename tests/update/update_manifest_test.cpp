/*
 * Checks signed update manifests and the files they describe, from raw text to the error a caller
 * gets. The helpers build JSON by plain text formatting, so a test can write what a serializer
 * would not, such as one field twice. A key pair made by the test signs the bytes, and
 * verify_manifest gets the document, signature, key text and wanted channel. It judges the
 * signature before the content, so the tests of content sign correctly. The last test turns to
 * files on disk, held against a size and a digest.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/update/update_manifest.hpp"
#include "support/child_process.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::sha256_of;
using testing::TestSigner;

// Has the shape of a digest, 64 lower-case hex digits, which is what reading a manifest asks for;
// no file is compared there. Its static storage keeps the string_view default argument below
// valid.
const std::string kAnyDigest = std::string(64, 'a');

// The extra text follows the 10 with no separator, so it must bring its own leading comma. Nothing
// is escaped: a quote or backslash in an argument reaches the JSON as written.
std::string artifact_json(std::string_view file, std::string_view sha256 = kAnyDigest, std::string_view extra = "") {
    return fmt::format(R"({{"file": "{}", "sha256": "{}", "size": 10{}}})", file, sha256, extra);
}

// The body comes in as an argument, so its own braces stay as they are; only a body that is itself
// built with fmt::format needs them doubled. An empty body would leave a dangling comma.
std::string manifest_text(std::string_view body) { return fmt::format(R"({{"format": 1, {}}})", body); }

// Signs the very bytes it hands over, so the signature holds and the result depends on the
// document and the channel alone.
FeedResult<Manifest> verify_signed(const TestSigner& signer, std::string_view document, std::string_view channel = "release") {
    return verify_manifest(text_bytes(document), signer.sign_bytes(document), signer.key_text(), channel);
}

TEST(UpdateManifest, AGoodManifestReadsWhole) {
    TestSigner signer;
    // The unknown field "extra" holds an object with "x" twice and is still passed over: the
    // refusal of duplicates is for the fields that are read. No channel is given, which reads as
    // "release".
    const auto document = manifest_text(fmt::format(
        R"("version": "0.2.8", "build": 11, "notes": "Faster.", "extra": [1, {{"x": 1, "x": 2}}],
           "artifacts": {{"linux-x64": {}, "windows-x64": {}}})",
        artifact_json("corvane-0.2.8", kAnyDigest, R"(, "sig": "corvane-0.2.8.sig", "plist": null, "unknown": true)"),
        artifact_json("corvane-0.2.8.exe")));
    const auto manifest = verify_signed(signer, document);
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // result that holds a manifest.
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->channel, "release");
    EXPECT_EQ(manifest->version, "0.2.8");
    EXPECT_EQ(manifest->build, 11u);
    EXPECT_EQ(manifest->notes, "Faster.");
    ASSERT_EQ(manifest->artifacts.size(), 2u);
    const auto& linux_file = manifest->artifacts.at("linux-x64");
    // The null plist reads as no value, the same as the sig that the Windows artifact leaves out.
    EXPECT_EQ(linux_file, (Artifact{"corvane-0.2.8", kAnyDigest, 10, std::nullopt, "corvane-0.2.8.sig"}));
    EXPECT_EQ(manifest->artifacts.at("windows-x64").sig, std::nullopt);
}

TEST(UpdateManifest, TheSignatureIsCheckedBeforeAnythingIsRead) {
    TestSigner signer;
    TestSigner other;
    const auto good = manifest_text(R"("version": "1", "build": 2)");
    const std::string not_json = "this is no JSON at all";
    struct Case {
        const char* shows;
        std::string document;
        std::string signature;
        std::string key;
    };
    // Each row has one fault that the signature check must catch, except the second, which is also
    // no JSON: its signature error, rather than a reader's, shows the order. The added space would
    // be harmless to the JSON, so only the signature can refuse it. The lengths 31 and 63 are one
    // byte short of an Ed25519 key and signature.
    const Case cases[] = {
        {"signed by another key", good, other.sign_bytes(good), signer.key_text()},
        {"not JSON, wrongly signed", not_json, other.sign_bytes(not_json), signer.key_text()},
        {"the bytes changed after signing", good + " ", signer.sign_bytes(good), signer.key_text()},
        {"a key that is no base64", good, signer.sign_bytes(good), "not a key!"},
        {"a key of the wrong length", good, signer.sign_bytes(good), protocol::encode_base64(std::vector<std::uint8_t>(31, 1))},
        {"a signature of the wrong length", good, protocol::encode_base64(std::vector<std::uint8_t>(63, 1)), signer.key_text()},
        {"an empty signature", good, "", signer.key_text()},
    };
    for (const auto& c : cases) {
        const auto result = verify_manifest(text_bytes(c.document), c.signature, c.key, "release");
        ASSERT_FALSE(result) << c.shows;
        // An unusable key gives the same error as a forged signature, so callers cannot tell the
        // two apart.
        EXPECT_EQ(result.error(), FeedError::bad_signature()) << c.shows;
        EXPECT_EQ(result.error().message(), "the update manifest's signature is wrong");
    }
    // White space around the signature and the key is not part of them.
    const auto spaced = verify_manifest(text_bytes(good), signer.sign_bytes(good) + "\r\n", " " + signer.key_text() + "\n", "release");
    EXPECT_TRUE(spaced) << spaced.error();
}

TEST(UpdateManifest, DocumentsThatAreRefused) {
    TestSigner signer;
    // The channel here is the one asked for; what the document says of itself is in its text.
    struct Case {
        const char* shows;
        std::string document;
        std::string channel;
        FeedError error;
    };
    // A valid artifact for linux-x64, so that in the row using it the fault lies with platform "z"
    // alone: artifacts of other platforms are checked too.
    const auto one = artifact_json("corvane");
    // The expected errors pin exact texts. A build of -2 is refused, not wrapped to a huge
    // unsigned number. The plist name is decoded from JSON first, to a quote between a and b, and
    // escaped again in the message. An upper-case digest is refused in a manifest, although
    // check_file_hash accepts one.
    const Case cases[] = {
        {"format 2", R"({"format": 2, "version": "1", "build": 2})", "release", FeedError::unknown_format(2)},
        {"no format", R"({"version": "1", "build": 2})", "release", FeedError::invalid("missing field `format`")},
        {"format twice", R"({"format": 1, "format": 1, "version": "1", "build": 2})", "release",
         FeedError::invalid("duplicate field `format`")},
        {"a dev manifest asked for as release", manifest_text(R"("channel": "dev", "version": "1", "build": 2)"),
         "release", FeedError::channel("dev")},
        {"no channel asked for as dev", manifest_text(R"("version": "1", "build": 2)"), "dev",
         FeedError::channel("release")},
        {"no version", manifest_text(R"("build": 2)"), "release", FeedError::invalid("missing field `version`")},
        {"build twice", manifest_text(R"("version": "1", "build": 2, "build": 3)"), "release",
         FeedError::invalid("duplicate field `build`")},
        {"a negative build", manifest_text(R"("version": "1", "build": -2)"), "release",
         FeedError::invalid("invalid type for `build`: expected an unsigned 64-bit number")},
        {"a file name with a slash", manifest_text(fmt::format(R"("version": "1", "build": 2, "artifacts": {{"a": {}}})",
                                                              artifact_json("../corvane"))),
         "release", FeedError::invalid("file name \"../corvane\"")},
        {"a sig of another platform beginning with a dot",
         manifest_text(fmt::format(R"("version": "1", "build": 2, "artifacts": {{"linux-x64": {}, "z": {}}})", one,
                                   artifact_json("ok", kAnyDigest, R"(, "sig": ".hidden")"))),
         "release", FeedError::invalid("file name \".hidden\"")},
        {"a plist with a quote", manifest_text(fmt::format(R"("version": "1", "build": 2, "artifacts": {{"a": {}}})",
                                                          artifact_json("ok", kAnyDigest, R"(, "plist": "a\"b")"))),
         "release", FeedError::invalid("file name \"a\\\"b\"")},
        {"an upper-case digest", manifest_text(fmt::format(R"("version": "1", "build": 2, "artifacts": {{"a": {}}})",
                                                          artifact_json("corvane", std::string(64, 'A')))),
         "release", FeedError::invalid("sha256 of corvane")},
        {"a short digest", manifest_text(fmt::format(R"("version": "1", "build": 2, "artifacts": {{"a": {}}})",
                                                    artifact_json("corvane", std::string(63, 'a')))),
         "release", FeedError::invalid("sha256 of corvane")},
        {"an artifact field twice",
         manifest_text(R"("version": "1", "build": 2, "artifacts": {"a": {"file": "x", "file": "y", "sha256": "", "size": 1}})"),
         "release", FeedError::invalid("duplicate field `file`")},
        {"an artifact without size",
         manifest_text(fmt::format(R"("version": "1", "build": 2, "artifacts": {{"a": {{"file": "x", "sha256": "{}"}}}})", kAnyDigest)),
         "release", FeedError::invalid("missing field `size`")},
    };
    for (const auto& c : cases) {
        const auto result = verify_signed(signer, c.document, c.channel);
        // Must end the test on failure, since the next line reads error(), which a result holding
        // a manifest does not have.
        ASSERT_FALSE(result) << c.shows;
        EXPECT_EQ(result.error(), c.error) << c.shows;
    }
}

TEST(UpdateManifest, ReaderErrorsSayWhere) {
    TestSigner signer;
    const auto trailing = verify_signed(signer, manifest_text(R"("version": "1", "build": 2)") + "\n x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().kind, FeedError::Kind::Invalid);
    EXPECT_NE(trailing.error().text.find(" at line 2 column "), std::string::npos) << trailing.error().text;
    // Only white space may follow.
    EXPECT_TRUE(verify_signed(signer, manifest_text(R"("version": "1", "build": 2)") + "\n \t"));
}

TEST(UpdateManifest, FileNames) {
    for (const char* good : {"corvane", "corvane-0.2.8.exe", "a_b.C-9"}) EXPECT_TRUE(is_release_file_name(good)) << good;
    // Refused are the empty name, a leading dot, both path separators, a colon, a space and
    // letters outside ASCII (here the two UTF-8 bytes of an accented e). Dots inside a name are
    // fine, as the good names show.
    for (const char* bad : {"", ".corvane", "a/b", "a\\b", "c:x", "a b", "caf\xc3\xa9"}) {
        EXPECT_FALSE(is_release_file_name(bad)) << bad;
    }
}

TEST(UpdateManifest, TheFeedErrorTexts) {
    const std::pair<FeedError, const char*> cases[] = {
        {FeedError::unknown_format(2), "unknown update manifest format 2"},
        {FeedError::channel("dev"), "the update manifest is of the dev channel, not the one asked for"},
        {FeedError::invalid("x"), "invalid update manifest: x"},
        {FeedError::mismatch("y"), "the update file is wrong: y"},
        {FeedError::io("z"), "the update file could not be read: z"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
    // The debug form is a separate text: it names the kind and quotes a string value, where
    // message() writes a sentence.
    EXPECT_EQ(FeedError::unknown_format(2).debug_text(), "Format(2)");
    EXPECT_EQ(FeedError::channel("dev").debug_text(), "Channel(\"dev\")");
}

TEST(UpdateManifest, AFileAgainstItsSizeAndDigest) {
    test::TempFolder temp;
    const std::string bytes(200000, 'x');
    const auto path = temp.path() / "program";
    testing::write_text(path, bytes);
    const auto digest = sha256_of(bytes);
    std::string upper = digest;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_TRUE(check_file_hash(path, digest, bytes.size()));
    EXPECT_TRUE(check_file_hash(path, upper, bytes.size())) << "letter case is ignored here";
    // The digest is right here and the size one off, below and then above, so the size is enforced
    // by itself. The message names the expected size, 199999 bytes here, not the file's own.
    EXPECT_EQ(check_file_hash(path, digest, bytes.size() - 1).error(),
              FeedError::mismatch(fmt::format("its size is not {} bytes", bytes.size() - 1)));
    EXPECT_EQ(check_file_hash(path, digest, bytes.size() + 1).error(),
              FeedError::mismatch(fmt::format("its size is not {} bytes", bytes.size() + 1)));
    // The size is right, so that the digest is what fails.
    EXPECT_EQ(check_file_hash(path, sha256_of("other"), bytes.size()).error(),
              FeedError::mismatch("its SHA-256 is not the manifest's"));

    // Zero is a size like any other, not a sign that none was given.
    const auto empty = temp.path() / "empty";
    testing::write_text(empty, "");
    EXPECT_TRUE(check_file_hash(empty, sha256_of(""), 0));

    // A file that cannot be read is an Io error, kept apart from a mismatch. Only the start of its
    // message is checked.
    const auto missing = check_file_hash(temp.path() / "missing", digest, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FeedError::Kind::Io);
    EXPECT_TRUE(missing.error().message().starts_with("the update file could not be read: ")) << missing.error();
}

}  // namespace
}  // namespace corvane::update
