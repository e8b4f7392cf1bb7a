/*
 * Checks how a downloaded release takes the place of a program file, using real files in a
 * temporary folder. The fixture puts an old program in `bin` and a new one in `download`. Tests
 * then call install_update for the whole decision, or swap_program with a file already opened for
 * the exchange alone. A program outside the install folder is swapped on disk and its predecessor
 * kept under the old name, while one inside it is run with `update` and the two file paths. The
 * last test covers how that child's error output becomes one line.
 */
#include <set>

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/update/install_update.hpp"
#include "support/child_process.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::sha256_of;
using testing::write_text;

// Both names come from the platform's own naming call, so the expectations follow whatever form a
// program file has there.
const std::string kProgramName = platform::program_file_name("corvane");
const std::string kOldName = platform::program_file_name("corvane.old");

// Collects into a set because a directory iterator gives its entries in no fixed order. Subfolders
// are listed by name but not entered, so a folder put in the way counts as one name.
std::set<std::string> names_in_place(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Setting the permissions replaces the whole mode, so the result does not depend on the umask of
// the test run.
void write_test_program(const fs::path& path, std::string_view text) {
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The digest and size come from the text passed in, not from a file on disk. That lets a test
// describe one program and put another in the download folder. `with_sig` only fills in the
// manifest's signature name; the signature file itself is a separate argument of install_update.
Release release_of(std::string_view program, bool with_sig) {
    return Release{.version = "0.2.8",
                   .file = "corvane-0.2.8",
                   .sha256 = sha256_of(program),
                   .sig = with_sig ? std::optional<std::string>("corvane-0.2.8.sig") : std::nullopt,
                   .size = program.size(),
                   .build = 11};
}

// The program and the download share a file name but lie in separate folders, so a listing of
// `bin` shows just what an installation leaves there.
class InstallUpdate : public ::testing::Test {
protected:
    InstallUpdate() {
        fs::create_directories(place());
        fs::create_directories(download());
        write_test_program(program(), "old program");
        write_test_program(new_program(), "new program");
    }
    fs::path place() const { return temp_.path() / "bin"; }
    fs::path download() const { return temp_.path() / "download"; }
    fs::path program() const { return place() / kProgramName; }
    fs::path new_program() const { return download() / kProgramName; }

    test::TempFolder temp_;
};

TEST_F(InstallUpdate, AProgramElsewhereSwapsItselfAndTheNewOneRunsAsTheOldDid) {
    const std::string old_script = "#!/bin/sh\necho old\n";
    const std::string new_script = "#!/bin/sh\necho new\n";
    write_text(program(), old_script);
    fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // A download is its user's file alone, and nobody's to run.
    write_text(new_program(), new_script);
    // The download's mode has no execute bit. The new program can run after the swap only because
    // it takes over the mode of the program it replaces.
    fs::permissions(new_program(), fs::perms::owner_read | fs::perms::owner_write);

    // The install folder named here is not the program's, so this is a direct swap and a release
    // without a signature is accepted.
    ASSERT_TRUE(install_update(release_of(new_script, false), {new_program(), std::nullopt}, program(), temp_.path() / "installed"));
    EXPECT_EQ(read_text(program()), new_script);
    EXPECT_EQ(read_text(place() / kOldName), old_script);
    // Exactly two names may remain: a leftover working copy in the folder would fail this.
    EXPECT_EQ(names_in_place(place()), (std::set<std::string>{kProgramName, kOldName}));
    EXPECT_EQ(fs::status(program()).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto ran = test::run_child(program(), {}, {});
    EXPECT_EQ(ran.exit_code, 0) << ran.output();
    EXPECT_EQ(ran.out, "new\n");
}

TEST_F(InstallUpdate, WhatIsCheckedIsWhatIsPutInPlace) {
    // The download's name is given to another file after it was opened: the swap reads the file
    // it holds open, never the name again.
    auto file = platform::open_plain_file(new_program());
    ASSERT_TRUE(file);
    write_text(download() / "other", "NEW PROGRAM");
    // Both texts are 11 bytes long, so the size could not tell them apart. The rename gives the
    // name to the other file, while the open handle still refers to the first one.
    fs::rename(download() / "other", new_program());
    ASSERT_TRUE(swap_program(program(), *file, release_of("new program", false)));
    EXPECT_EQ(read_text(program()), "new program");
}

TEST_F(InstallUpdate, AnOldProgramThatCannotGoIsMovedAside) {
    // A folder that is not empty cannot be deleted as a file: it stands for a copy still running.
    fs::create_directories(place() / kOldName / "in-use");
    auto file = platform::open_plain_file(new_program());
    ASSERT_TRUE(file);
    ASSERT_TRUE(swap_program(program(), *file, release_of("new program", false)));
    EXPECT_EQ(read_text(program()), "new program");
    EXPECT_EQ(read_text(place() / kOldName), "old program");
    const auto names = names_in_place(place());
    // The three are the new program, the old program just moved aside, and the blocking folder
    // under a name of its own.
    ASSERT_EQ(names.size(), 3u);
    // The second condition is needed where the platform adds an extension: kOldName itself could
    // then begin with "corvane.old.".
    const auto aside = std::ranges::find_if(names, [](const std::string& name) {
        return name.starts_with("corvane.old.") && name != kOldName;
    });
    ASSERT_NE(aside, names.end());
    // The inner folder is still there, so the obstacle was renamed whole and not emptied.
    EXPECT_TRUE(fs::is_directory(place() / *aside / "in-use"));
}

TEST_F(InstallUpdate, AFailedSwapLeavesTheProgram) {
    // Something in the way of the new program's copy that cannot go.
    const auto staged = platform::program_file_name("corvane.new");
    fs::create_directories(place() / staged / "in-use");
    auto file = platform::open_plain_file(new_program());
    ASSERT_TRUE(file);
    const auto swapped = swap_program(program(), *file, release_of("new program", false));
    ASSERT_FALSE(swapped);
    // Only the start of the message is compared, because the rest depends on the cause of the
    // failure.
    EXPECT_TRUE(swapped.error().chain_text().starts_with(fmt::format("could not replace {}: ", program().string())))
        << swapped.error().chain_text();
    EXPECT_EQ(read_text(program()), "old program");
    // kOldName is not in the set: a failed swap must not end with the program sitting under its
    // old name.
    EXPECT_EQ(names_in_place(place()), (std::set<std::string>{kProgramName, staged}));
}

TEST_F(InstallUpdate, RefusalsChangeNothing) {
    const fs::path installed_folder = place();
    const auto other = place() / "corvane-test";
    write_test_program(other, "old program");
    struct Case {
        const char* shows;
        fs::path program;
        std::optional<fs::path> install_folder;
        bool with_sig;
        std::string error;
    };
    // Each case has a single reason for refusal. The first has a signature but the wrong file
    // name; the second has the right name in the install folder but no signature.
    const Case cases[] = {
        {"another name", other, std::nullopt, true,
         fmt::format("{} is not an installed {}: it is not replaced", other.string(), kProgramName)},
        {"the installed program and no service signature", program(), installed_folder, false,
         "this release has no service signature: the Corvane service would not install it"},
    };
    for (const auto& c : cases) {
        const auto result = install_update(release_of("new program", c.with_sig), {new_program(), std::nullopt}, c.program,
                                           c.install_folder);
        ASSERT_FALSE(result) << c.shows;
        EXPECT_EQ(result.error().chain_text(), c.error) << c.shows;
        EXPECT_EQ(read_text(c.program), "old program") << c.shows;
        EXPECT_EQ(names_in_place(place()), (std::set<std::string>{kProgramName, "corvane-test"})) << c.shows;
    }
}

TEST_F(InstallUpdate, AProgramThatIsTheReleaseAlreadyIsLeftAlone) {
    const auto other = place() / "corvane-test";
    write_test_program(other, "new program");
    // Success with a download path that does not exist shows that the program's content is
    // compared before the download is needed. It also comes before the name check, since
    // "corvane-test" is refused when its content differs.
    ASSERT_TRUE(install_update(release_of("new program", false), {download() / "missing", std::nullopt}, other, std::nullopt));
    EXPECT_EQ(read_text(other), "new program");
}

TEST_F(InstallUpdate, AChangedDownloadIsNotPutInPlace) {
    write_text(new_program(), "new progrXm");  // the same length, another content
    const auto result = install_update(release_of("new program", false), {new_program(), std::nullopt}, program(), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), "the update file is wrong: its SHA-256 is not the manifest's");
    EXPECT_EQ(read_text(program()), "old program");
}

// The installed program is played by a shell script that writes its arguments to `words`, so the
// test can read the exact command line it was given.
TEST_F(InstallUpdate, TheInstalledProgramIsHandedToItsUpdateCommand) {
    const auto words = temp_.path() / "words";
    write_text(download() / "corvane.sig", "signature");
    struct Case {
        const char* shows;
        std::string script;
        std::optional<std::string> error;
    };
    // In the refused case "progress" on standard output is left out of the error. The text on
    // standard error loses both "Error:" prefixes, and its line break with the indent after it
    // becomes one space.
    const Case cases[] = {
        {"the service installed it", fmt::format("#!/bin/sh\necho \"$@\" > '{}'\necho done\nexit 0\n", words.string()),
         std::nullopt},
        {"the service refused it",
         fmt::format("#!/bin/sh\necho \"$@\" > '{}'\necho progress\n"
                     "printf '  Error: Error: the service said no:\\n   the signature is wrong\\n' >&2\nexit 1\n",
                     words.string()),
         "the service said no: the signature is wrong"},
    };
    for (const auto& c : cases) {
        write_test_program(program(), c.script);
        // Passing place() as the install folder is what makes this the installed program, so it is
        // run and not swapped.
        const auto result = install_update(release_of("new program", true), {new_program(), download() / "corvane.sig"},
                                           program(), place());
        EXPECT_EQ(read_text(words), fmt::format("update {} {}\n", new_program().string(), (download() / "corvane.sig").string()))
            << c.shows;
        if (c.error) {
            ASSERT_FALSE(result) << c.shows;
            EXPECT_EQ(result.error().chain_text(), *c.error) << c.shows;
        } else {
            // The error is read only if the expectation fails, because gtest evaluates the
            // streamed message only then.
            EXPECT_TRUE(result) << c.shows << ": " << result.error().chain_text();
        }
    }
}

TEST(InstallUpdateComplaint, TheChildsComplaintOnOneLine) {
    // Leading "Error:" words are dropped even when repeated, each run of white space becomes one
    // space, and the ends are trimmed. A byte that is not valid UTF-8 becomes U+FFFD, which is EF
    // BF BD. Empty output stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Error: could not hand it over\n", "could not hand it over"},
        {"\n  Error: Error: two\n lines\r\n", "two lines"},
        {"no prefix   here", "no prefix here"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"", ""},
    };
    for (const auto& [said, line] : cases) EXPECT_EQ(update_command_complaint(said), line) << said;
}

}  // namespace
}  // namespace corvane::update
