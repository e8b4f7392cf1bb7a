// What `install` reads of its words, and the update key it keeps for the service.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/host/state_dir.hpp"
#include "corvane/host/update_places.hpp"
#include "corvane/update/update_folder.hpp"
#include "program/install_steps.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/text_files.hpp"

namespace corvane::host {
namespace {

using test::read_text;

namespace fs = std::filesystem;

// 32 bytes of 0x01, and 31, in base64.
constexpr const char* kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// Both keys encode to 44 characters, so a check on text length alone would let this one through.
constexpr const char* kShortKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";

TEST(InstallWords, PassThroughWords) {
    struct Case {
        const char* shows;
        std::vector<std::string> words;
        std::vector<std::string> passed;
    };
    // In the third case the first --update-key takes kKey with it, while the second stays and
    // keeps its x. Words match whole, so --users and --with-mic=1 are passed on.
    const Case cases[] = {
        {"the words of the installation itself go", {"--user", "--with-mic", "--background"}, {}},
        {"host options stay in their order", {"--user", "--pair", "--state", "D"}, {"--pair", "--state", "D"}},
        {"the first key goes with its option, a second stays",
         {"--fps", "30", "--update-key", kKey, "--update-key", "x"},
         {"--fps", "30", "--update-key", "x"}},
        {"a word that looks like ours but is not stays", {"--users", "--with-mic=1", "user"}, {"--users", "--with-mic=1", "user"}},
    };
    for (const auto& c : cases) {
        const auto options = read_install_options(c.words);
        ASSERT_TRUE(options) << c.shows;
        EXPECT_EQ(options->pass_through, c.passed) << c.shows;
    }
}

TEST(InstallWords, OptionsOfTheInstallation) {
    const std::vector<std::string> words{"--with-mic", "--update-key", std::string(" ") + kKey + "\n", "--user"};
    const auto options = read_install_options(words);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->user);
    EXPECT_TRUE(options->with_mic);
    // Whitespace around the key passes the check here and is kept as typed; install_update_key
    // trims it before storing.
    EXPECT_EQ(options->update_key, std::string(" ") + kKey + "\n");
}

TEST(InstallWords, UpdateKeysThatAreRefused) {
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    // --user is not swallowed as the key, so the second case fails like a missing one. The last
    // key is kKey without its closing =, 43 characters: the padding is required.
    const Case cases[] = {
        {{"--update-key"}, "--update-key takes a key: what `corvane-sign keygen` prints"},
        {{"--update-key", "--user"}, "--update-key takes a key: what `corvane-sign keygen` prints"},
        {{"--update-key", kShortKey},
         "--update-key: an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)"},
        {{"--update-key", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"},
         "--update-key: an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)"},
    };
    for (const auto& c : cases) {
        const auto options = read_install_options(c.words);
        ASSERT_FALSE(options) << c.error;
        EXPECT_EQ(options.error().chain_text(), c.error);
    }
    // A hyphen alone does not count as an option, so it reaches the key check and gets the error
    // for a bad key, not for a missing one.
    const std::vector<std::string> dash{"--update-key", "-"};
    EXPECT_EQ(read_install_options(dash).error().chain_text(),
              "--update-key: an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)")
        << "a single hyphen is taken as the key";
}

// Runs the key step on files below a temporary folder. GoogleTest builds a new fixture for each
// test, so a key stored by one is not there for the next.
class InstallUpdateKey : public ::testing::Test {
protected:
    InstallUpdateKey() {
        environment_.set("CORVANE_SYSTEM_ROOT", temp_.path().string());
        environment_.unset("ProgramFiles");
        // Tests write key files here directly, and std::ofstream does not create missing folders.
        fs::create_directories(state_.path);
    }
    fs::path update_folder() const { return temp_.path() / "opt/Corvane/update"; }
    // What install does with its --update-key, in the host's own places.
    Result<bool> save_update_key(std::optional<std::string> key) const {
        // The view points into key, a by-value parameter that lives until the call returns. An
        // empty optional stays empty and means that no key was given.
        std::optional<std::string_view> text;
        if (key) text = *key;
        return update::install_update_key(update_places(), state_.path, text);
    }

    // Must stay above state_, whose initializer reads temp_.path(): members are initialized in the
    // order of their declaration.
    test::TempFolder temp_;
    test::ScopedEnvironment environment_;
    StateDir state_{temp_.path() / "opt/Corvane/state/host", true};
};

TEST_F(InstallUpdateKey, AGivenKeyIsKeptTrimmedWithASequenceAndTheDropFolder) {
    const auto saved = save_update_key(std::string("  ") + kKey + "\n");
    ASSERT_TRUE(saved) << saved.error().chain_text();
    EXPECT_TRUE(*saved);
    EXPECT_EQ(read_text(state_.path / "update-key.json"), std::string("\"") + kKey + "\"");
    const auto seq = std::stoull(read_text(state_.path / "update-seq.json"));
    EXPECT_GT(seq, 1700000000u);
    EXPECT_TRUE(fs::is_directory(update_folder()));

    // Again without a key: the stored one stays, and a number above the clock is not lowered.
    std::ofstream(state_.path / "update-seq.json") << "99999999999";
    // The temporary stream above closes at its semicolon, so the number is on disk before this
    // call. The result is true because a stored key counts as much as a given one.
    EXPECT_EQ(save_update_key(std::nullopt), true);
    EXPECT_EQ(read_text(state_.path / "update-key.json"), std::string("\"") + kKey + "\"");
    EXPECT_EQ(read_text(state_.path / "update-seq.json"), "99999999999");
}

TEST_F(InstallUpdateKey, WithoutAKeyNoneIsAdopted) {
    // Having no key is a successful result of false, not an error, and it leaves neither files nor
    // the drop folder behind.
    EXPECT_EQ(save_update_key(std::nullopt), false);
    EXPECT_FALSE(fs::exists(state_.path / "update-key.json"));
    EXPECT_FALSE(fs::exists(state_.path / "update-seq.json"));
    EXPECT_FALSE(fs::exists(update_folder()));
}

TEST_F(InstallUpdateKey, AStoredKeyThatIsNoKeyFails) {
    std::ofstream(state_.path / "update-key.json") << "\"" << kShortKey << "\"";
    // The stored key is checked even when none is given. The error lacks the "--update-key:"
    // prefix, which read_install_options puts before the same text.
    const auto saved = save_update_key(std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain_text(), "an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)");
}

TEST(InstallLeftovers, UninstallRemovesWhatUpdatesLeft) {
    test::TempFolder temp;
    fs::create_directories(temp.path() / "update");
    std::ofstream(temp.path() / "update" / "corvane") << "x";
    for (const char* name : {"corvane.old", "corvane.old.3", "corvane.new", "corvane.bad", "update-result.json",
                             "update-result.tmp", "Corvane.old.3", "corvane", "setup.log"}) {
        std::ofstream(temp.path() / name) << name;
    }
    // The update folder goes although it holds a file, so the removal is recursive. Names are
    // matched by case: corvane.old.3 goes, Corvane.old.3 stays, and so does the program corvane
    // itself.
    update::remove_update_leftovers(temp.path());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"Corvane.old.3", "corvane", "setup.log"}));
}

}  // namespace
}  // namespace corvane::host
