/*
 * Exercises SettingsFile against a real temporary folder: what lands on disk, and which settings
 * come into force. Once a path is recorded, save limits the values, writes them through a
 * temporary file and then hands them to the apply callback. The fixture's callback gathers what it
 * is given, so a test can tell stored settings from applied ones.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/settings_file.hpp"
#include "support/child_process.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the line ends as they are on disk, so comparisons are byte for byte. A file
// that cannot be opened reads as an empty string.
std::string settings_contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class SettingsFileOnDisk : public ::testing::Test {
protected:
    test::TempFolder temp;
    fs::path path = temp.path() / "settings.json";
    SettingsFile file;
    std::vector<Settings> applied;
    SettingsFile::Apply apply = [this](const Settings& settings) { applied.push_back(settings); };
};

// The limit is one day, 24 * 60 = 1440 minutes: the 5000 asked for is returned, applied and stored
// as 1440.
TEST_F(SettingsFileOnDisk, StoresAndAppliesOneDayAtMost) {
    file.record(path);
    const auto saved = file.save({.cover_screens = true, .lock_when_ended = false, .idle_minutes = 5000}, apply);
    ASSERT_TRUE(saved) << saved.error().chain_text();
    const Settings expected{.cover_screens = true, .lock_when_ended = false, .idle_minutes = 1440};
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(applied, std::vector<Settings>{expected});
    EXPECT_EQ(settings_contents(path),
              "{\n  \"cover_screens\": true,\n  \"lock_when_ended\": false,\n  \"idle_minutes\": 1440\n}");
    EXPECT_FALSE(fs::exists(temp.path() / "settings.json.tmp"));
}

TEST_F(SettingsFileOnDisk, OnlyTheFirstRecordedPathCounts) {
    file.record(path);
    file.record(temp.path() / "other.json");
    EXPECT_EQ(file.recorded(), path);
}

TEST_F(SettingsFileOnDisk, WithoutARecordedFileTheSettingsAreOnlyApplied) {
    ASSERT_TRUE(file.save({.cover_screens = false, .lock_when_ended = true, .idle_minutes = 3}, apply));
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// The parent folder does not exist and save does not create it. The write comes before the apply
// call, so when it fails the callback is not reached and the old settings stay.
TEST_F(SettingsFileOnDisk, AFileThatCannotBeWrittenKeepsTheOldSettingsInForce) {
    const auto unwritable = temp.path() / "missing folder" / "settings.json";
    file.record(unwritable);
    const auto saved = file.save({.cover_screens = true}, apply);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), ::testing::StartsWith("could not keep them in " + unwritable.string() + ": "));
    EXPECT_TRUE(saved.error().causes().empty());
    EXPECT_TRUE(applied.empty());
}

TEST_F(SettingsFileOnDisk, ALeftoverTemporaryFileFromACrashChangesNothing) {
    file.record(path);
    ASSERT_TRUE(file.save({.idle_minutes = 10}, apply));
    const auto before = settings_contents(path);
    // Half a file, as a write cut short would leave it. The next save must overwrite it and still
    // end with no temporary file.
    std::ofstream(temp.path() / "settings.json.tmp") << "{\n  \"cover_scr";
    EXPECT_EQ(settings_contents(path), before);
    ASSERT_TRUE(file.save({.idle_minutes = 20}, apply));
    EXPECT_EQ(settings_contents(path), "{\n  \"cover_screens\": false,\n  \"lock_when_ended\": false,\n  \"idle_minutes\": 20\n}");
    EXPECT_FALSE(fs::exists(temp.path() / "settings.json.tmp"));
}

// The name comes from swapping .conf for .json.tmp, not from adding to it. A folder of that name
// cannot be opened as a file, so the failed save proves which name was used.
TEST_F(SettingsFileOnDisk, TheTemporaryFileReplacesTheExtension) {
    file.record(temp.path() / "privacy.conf");
    std::filesystem::create_directory(temp.path() / "privacy.json.tmp");
    EXPECT_FALSE(file.save({}, apply)) << "the write goes to privacy.json.tmp, which is a folder here";
}

}  // namespace
}  // namespace corvane::host
