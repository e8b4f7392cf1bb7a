/*
 * Checks the files the update service keeps on disk: the stored key and sequence number in the
 * host folder, and the drop folder and result file in the program folder. The fixture's
 * UpdatePlaces sends these paths into a scratch folder, and a test replaces one of its functions
 * to play a system that gives no answer. Most tests write through one function and read back both
 * the raw bytes and the value its counterpart loads, so the format on disk is fixed as well as the
 * round trip. Installing, logging, uninstalling and starting the watch are tested on the same
 * folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "corvane/update/update_folder.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/log_capture.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// A program folder and a host folder in a scratch folder, the drop folder made as the program
// makes it (open to every user).
class UpdateFolderTest : public ::testing::Test {
protected:
    // host() lies below program(), so creating it makes both folders. The functions in places_
    // capture this and work out their paths when called, so a test can swap one of them later and
    // the others go on working.
    UpdateFolderTest() {
        fs::create_directories(host());
        places_ = UpdatePlaces{
            .program_files_dir = [this]() -> Result<fs::path> { return program(); },
            .service_host_folder = [this]() -> Result<fs::path> { return host(); },
            .create_shared_folder = [this](const fs::path& path) -> Status {
                shared_made_ = path;
                fs::create_directories(path);
                return {};
            },
        };
    }
    fs::path program() const { return temp_.path() / "Corvane"; }
    fs::path host() const { return program() / "state/host"; }

    test::TempFolder temp_;
    UpdatePlaces places_;
    // Empty until create_shared_folder is called, which lets a test prove that an install which
    // stores nothing makes no drop folder either.
    std::optional<fs::path> shared_made_;
};

TEST_F(UpdateFolderTest, FolderAndResultPaths) {
    EXPECT_EQ(update_folder(places_), program() / "update");
    EXPECT_EQ(update_result_path(places_), program() / "update-result.json");
    // The error from program_files_dir has to reach the caller with its text unchanged, not be
    // replaced by a guessed path.
    places_.program_files_dir = []() -> Result<fs::path> { return fail("Windows did not say where Program Files is"); };
    EXPECT_EQ(update_folder(places_).error().message(), "Windows did not say where Program Files is");
}

TEST_F(UpdateFolderTest, JsonTextAndSequenceFiles) {
    ASSERT_TRUE(save_json_text(host(), "update-key.json", "abc"));
    EXPECT_EQ(read_text(host() / "update-key.json"), "\"abc\"");
    EXPECT_EQ(load_json_text(host(), "update-key.json"), "abc");
    // No temporary file may remain beside the saved one.
    EXPECT_FALSE(fs::exists(host() / "update-key.json.tmp"));

    struct Case {
        const char* text;
        std::string json_text;
        std::uint64_t seq;
    };
    // Each text goes into both files because the two loaders want different kinds: "7" with quotes
    // is a text and no number, 7 without them the reverse. White space after the value is
    // accepted, other characters are not. Anything unfit gives an empty text or 0 instead of an
    // error. The longest number is 2^64 - 1, the largest the type holds, and must come back
    // exactly.
    const Case cases[] = {
        {"\"k\" \r\n\t", "k", 0}, {"\"k\" x", "", 0}, {"7", "", 7},     {"7\n", "", 7},
        {"-1", "", 0},            {"1.5", "", 0},     {"\"7\"", "7", 0}, {"18446744073709551615", "", 18446744073709551615u},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        write_text(host() / "f.json", c.text);
        write_text(host() / "update-seq.json", c.text);
        EXPECT_EQ(load_json_text(host(), "f.json"), c.json_text) << c.text;
        EXPECT_EQ(load_update_seq(host()), c.seq) << c.text;
    }
    EXPECT_EQ(load_json_text(host(), "missing.json"), "");
    ASSERT_TRUE(save_update_seq(host(), 1234));
    EXPECT_EQ(read_text(host() / "update-seq.json"), "1234");
}

TEST_F(UpdateFolderTest, InstallTakesOnlyAGivenKey) {
    const testing::TestSigner signer;
    // A fixed time makes the stored number predictable: it is the install time in seconds since
    // 1970, here 1700000000.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

    // No key given and none stored: nothing is written, whatever key the build carries.
    EXPECT_EQ(install_update_key(places_, host(), std::nullopt, now), false);
    EXPECT_FALSE(fs::exists(host() / "update-key.json"));
    EXPECT_FALSE(fs::exists(host() / "update-seq.json"));
    EXPECT_FALSE(shared_made_);

    // A key of 31 bytes is refused and writes nothing.
    const auto short_key = protocol::encode_base64(std::vector<std::uint8_t>(31));
    // Encoding 31 zero bytes gives valid base64, so it is the length that is refused, not the
    // encoding.
    EXPECT_EQ(install_update_key(places_, host(), short_key, now).error().message(),
              "an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)");
    EXPECT_FALSE(fs::exists(host() / "update-key.json"));

    // A given key is stored trimmed, the number raised to the install time, the folder made.
    EXPECT_EQ(install_update_key(places_, host(), "  " + signer.key_text() + " \r\n", now), true);
    EXPECT_EQ(read_text(host() / "update-key.json"), "\"" + signer.key_text() + "\"");
    EXPECT_EQ(read_text(host() / "update-seq.json"), "1700000000");
    EXPECT_EQ(shared_made_, program() / "update");
    // The loader's result is an optional inside a Result: no key stored is a success with nothing
    // in it, while a stored text that cannot be a key is an error.
    EXPECT_EQ(load_update_key(host()).value(), std::optional(signer.key()));

    // Installing again without a key keeps the stored one and raises the number, never lowers it.
    EXPECT_EQ(install_update_key(places_, host(), std::nullopt, now + std::chrono::seconds(5)), true);
    EXPECT_EQ(read_text(host() / "update-seq.json"), "1700000005");
    // The stored number is now ahead of the install time. Installing at 1700000000 must leave
    // 1800000000 standing, since the larger of the two is kept.
    ASSERT_TRUE(save_update_seq(host(), 1'800'000'000));
    EXPECT_EQ(install_update_key(places_, host(), std::nullopt, now), true);
    EXPECT_EQ(read_text(host() / "update-seq.json"), "1800000000");
    EXPECT_EQ(read_text(host() / "update-key.json"), "\"" + signer.key_text() + "\"");
}

TEST_F(UpdateFolderTest, AStoredTextThatIsNoKeyIsAnError) {
    write_text(host() / "update-key.json", "\"not a key\"");
    EXPECT_EQ(load_update_key(host()).error().message(),
              "an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)");
    // This tests for an error, not for the value false, which would mean that no key is set up. A
    // damaged key must not pass for a missing one.
    EXPECT_FALSE(install_update_key(places_, host(), std::nullopt));
    // A bare number is no JSON text, so the file counts as holding no key. This differs from the
    // quoted text above, which is read and then found unfit.
    write_text(host() / "update-key.json", "42");
    EXPECT_EQ(load_update_key(host()).value(), std::nullopt);
}

TEST_F(UpdateFolderTest, OutcomeIsWrittenIndentedAndReadStrictly) {
    // The quotes inside the detail make sure that the writer escapes them and the reader takes the
    // escapes out again.
    const Outcome outcome{"ab", 7, "cd", "installing", "why \"not\""};
    const std::string text =
        "{\n  \"signature_file\": \"ab\",\n  \"seq\": 7,\n  \"sha256\": \"cd\",\n  \"state\": \"installing\",\n"
        "  \"detail\": \"why \\\"not\\\"\"\n}";
    EXPECT_EQ(outcome_text(outcome), text);
    fs::create_directories(program());
    write_outcome(places_, outcome);
    EXPECT_EQ(read_text(program() / "update-result.json"), text);
    EXPECT_FALSE(fs::exists(program() / "update-result.tmp"));
    struct stat facts{};
    ASSERT_EQ(::stat((program() / "update-result.json").c_str(), &facts), 0);
    // Mode 0644: the owner writes, everyone reads.
    EXPECT_EQ(facts.st_mode & 0777, 0644u) << "every user's `update` reads the answer";

    EXPECT_EQ(read_outcome(text), outcome);
    // An array is accepted too, with its values in the order of the fields. In an object the order
    // is free and an unknown name such as x is ignored.
    EXPECT_EQ(read_outcome(R"(["ab",7,"cd","installing","why \"not\""])"), outcome);
    EXPECT_EQ(read_outcome(R"({"x":1,"detail":"why \"not\"","state":"installing","sha256":"cd","seq":7,"signature_file":"ab"})"),
              outcome);
    // Refused in turn: a missing detail, seq given twice, a negative seq, an array one value
    // short, broken JSON, and a text in place of an object. A new field in Outcome would change
    // what counts as complete here.
    for (const char* bad : {R"({"signature_file":"ab","seq":7,"sha256":"cd","state":"installing"})",
                            R"({"signature_file":"ab","seq":7,"seq":7,"sha256":"cd","state":"installing","detail":""})",
                            R"({"signature_file":"ab","seq":-7,"sha256":"cd","state":"installing","detail":""})",
                            R"(["ab",7,"cd","installing"])", "{", "\"x\""}) {
        EXPECT_FALSE(read_outcome(bad)) << bad;
    }
}

TEST_F(UpdateFolderTest, AnOutcomeThatCannotBeWrittenIsLogged) {
    test::LogCapture log;
    places_.program_files_dir = []() -> Result<fs::path> { return fail("Windows did not say where Program Files is"); };
    write_outcome(places_, Outcome{});
    // Kept because the capture goes on collecting: the second comparison below expects this line
    // first, followed by the new ones.
    const auto lines = log.lines();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "WARN update: could not write the result file: Windows did not say where Program Files is"});
    // A folder in the temporary file's place: each write fails, and the answer file stays as it was.
    places_.program_files_dir = [this]() -> Result<fs::path> { return program(); };
    fs::create_directories(program() / "update-result.tmp");
    write_outcome(places_, Outcome{});
    const auto failed = fmt::format("could not write the result file: could not write {}: Is a directory (os error 21)",
                                    (program() / "update-result.json").string());
    const auto not_a_file = fmt::format("WARN update: {} is not a file of the service's answers: it is replaced",
                                        (program() / "update-result.tmp").string());
    // One failing write is tried three times: two warnings that it tries again, then an error once
    // it gives up. write_outcome returns nothing to its caller, so the log is where the failure
    // shows.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{lines[0], not_a_file, "WARN update: " + failed + "; trying again",
                                                     "WARN update: " + failed + "; trying again", "ERROR update: " + failed}));
    EXPECT_FALSE(fs::exists(program() / "update-result.json"));
}

// An answer for its reader is that user's alone: another user reads nothing of it, also where a
// temporary file of another mode was left; a write that fails, as on a full disk, leaves no
// temporary file behind, and the answer before it as it was.
TEST_F(UpdateFolderTest, AnAnswerIsItsReadersAloneAndAFailedOneLeavesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fs::create_directories(program());
    // Mode 0755 on both folders lets the other users reach the file, so that whether they can read
    // it depends on the file's own mode and owner.
    for (const auto& folder : {temp_.path(), program()}) fs::permissions(folder, fs::perms(0755));
    const auto path = program() / "update-result.65534.0123456789abcdef.json";
    const auto temporary = program() / "update-result.65534.0123456789abcdef.tmp";
    write_text(temporary, "left");
    // The leftover has the temporary file's exact name and may be read and written by everyone. If
    // it were reused as it is, the answer would end up with mode 0666 instead of 0600.
    fs::permissions(temporary, fs::perms(0666));
    const Outcome outcome{"ab", 7, "cd", "installed", ""};
    write_outcome_to(path, outcome, testing::kNobodyUser);
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, testing::kNobodyUser);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::as_nobody(fmt::format("cat '{}'", path.string())).out, outcome_text(outcome));
    // A third user, neither root nor the reader: the command must fail and print none of the
    // answer.
    const auto other = testing::as_daemon(fmt::format("cat '{}'", path.string()));
    EXPECT_NE(other.exit_code, 0);
    EXPECT_EQ(other.out, "");
    EXPECT_FALSE(fs::exists(temporary));

    // The ownership checks above have already run by now. Without strace just the full disk part
    // is left out, though the test is then reported as skipped.
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    // ENOSPC is the system's error for a full disk, and here it meets writes to the temporary
    // file. The outcome being written differs from the first one, so the last check can tell that
    // the earlier answer was not touched.
    const test::KillPoint full{"the answer's write on a full disk", {"write"}, temporary, 1, "ENOSPC", 3};
    EXPECT_TRUE(test::run_killed_at(full, [&] {
        write_outcome_to(path, Outcome{"ef", 8, "gh", "installed", ""}, testing::kNobodyUser);
    }));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_text(path), outcome_text(outcome));
}

TEST_F(UpdateFolderTest, LeftoversGoAtUninstall) {
    fs::create_directories(program() / "update");
    // With a file inside, the folder has to be removed together with its contents; removing an
    // empty folder would not do.
    write_text(program() / "update" / "corvane.sig", "x");
    const std::vector<std::string> gone = {earlier_program_name(), "corvane.old.3", "corvane.old.3.exe",
                                           "update-result.json", "update-result.tmp",
                                           "update-result.65534.0123456789abcdef.json",
                                           "update-result.65534.0123456789abcdef.tmp", new_program_name(),
                                           bad_program_name()};
    // These must survive: the installed program, a file that has nothing to do with updates, and
    // two names that differ from removed ones by a capital C. Matching names without regard to
    // case would delete them.
    const std::vector<std::string> kept = {installed_program_name(), "Corvane.old", "Corvane.old.3", "notes.txt"};
    for (const auto& name : gone) write_text(program() / name, "x");
    for (const auto& name : kept) write_text(program() / name, "x");
    remove_update_leftovers(program());
    EXPECT_FALSE(fs::exists(program() / "update"));
    for (const auto& name : gone) EXPECT_FALSE(fs::exists(program() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(program() / name)) << name;
}

TEST_F(UpdateFolderTest, TheWatchStartsOnlyWithAKey) {
    test::LogCapture log;
    // With no key stored the watch does not start, and that is an ordinary state, logged as INFO
    // with the command that would change it.
    start_update_watch(places_, [] {});
    EXPECT_TRUE(log.has("INFO service: updates without an administrator are off: this PC has no update key "
                        "(`corvane install --update-key KEY`)"));
    // A stored text that is no key keeps the watch off as well, but as a WARN that carries the
    // text of the key error, so the log tells a damaged key from a missing one.
    write_text(host() / "update-key.json", "\"bad\"");
    start_update_watch(places_, [] {});
    EXPECT_TRUE(log.has("WARN service: updates without an administrator are off: an update key is 32 bytes in base64 "
                        "(what `corvane-sign keygen` prints)"));
}

}  // namespace
}  // namespace corvane::update
