/*
 * Runs the saved-device list against a real temporary folder, checking the bytes on disk, the log
 * lines and the returned lists together. A save goes through paired.json.tmp, contents that do not
 * parse are moved to paired.json.unreadable, and an update works under paired.json.lock. The tests
 * provoke failures by putting folders, links or cut-off text under those names before calling
 * load, save or update. Between them they pin one rule: what was on disk is replaced by a good
 * list, set aside or left as it was, but not lost.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/file_lock.hpp"
#include "support/log_capture.hpp"
#include "corvane/host/saved_devices.hpp"
#include "support/child_process.hpp"
#include "support/file_locks.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Binary mode keeps the bytes as they are, so the exact-text checks hold. A file that cannot be
// opened gives an empty string, the same as an empty file, which is why the tests ask fs::exists
// separately.
std::string paired_contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// line of a test already sees the bytes.
void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PairedFileOnDisk : public ::testing::Test {
protected:
    // Stays ahead of the three paths below, because members are initialised in declaration order
    // and each path is built from this folder.
    test::TempFolder temp;
    fs::path folder = temp.path();
    fs::path file = folder / "paired.json";
    fs::path aside = folder / "paired.json.unreadable";
    // The second device has no pairing time on purpose: its field must be left out of the text,
    // not written as null.
    std::vector<SavedDevice> devices{{"3b6a27bc", "Laptop", 1700000000}, {"fc51cd8e", "Tablet", std::nullopt}};
    const std::string devices_text =
        "[\n  {\n    \"device_id\": \"3b6a27bc\",\n    \"name\": \"Laptop\",\n    \"paired_at\": 1700000000\n  },\n"
        "  {\n    \"device_id\": \"fc51cd8e\",\n    \"name\": \"Tablet\"\n  }\n]";
    test::LogCapture log;
};

TEST_F(PairedFileOnDisk, AMissingFileIsAnEmptyListWithoutAWord) {
    EXPECT_THAT(load_saved_devices(folder, "paired.json"), IsEmpty());
    EXPECT_THAT(log.targeted_lines(), IsEmpty());
    EXPECT_FALSE(fs::exists(aside));
}

TEST_F(PairedFileOnDisk, SavesTheExactTextAndReadsItBack) {
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    EXPECT_EQ(paired_contents(file), devices_text);
    // A temporary file still here would mean the save stopped before its last step.
    EXPECT_FALSE(fs::exists(folder / "paired.json.tmp"));
    EXPECT_EQ(load_saved_devices(folder, "paired.json"), devices);

    // An empty list is written out as "[]" and the file is kept; reading it back is as quiet as
    // reading no file at all.
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", {}));
    EXPECT_EQ(paired_contents(file), "[]");
    EXPECT_THAT(load_saved_devices(folder, "paired.json"), IsEmpty());
    EXPECT_THAT(log.targeted_lines(), IsEmpty());
}

TEST_F(PairedFileOnDisk, ASaveOverADamagedFileSetsItAsideFirst) {
    const std::string damaged = "[\n  {\n    \"device_id\": \"3b6a27bc\",\n    \"name\": \"Lap";
    put(file, damaged);
    // No load came before this, so the save itself has to look at the file it is about to replace
    // and move the damaged bytes away first.
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    EXPECT_EQ(paired_contents(aside), damaged);
    EXPECT_EQ(paired_contents(file), devices_text);
    ASSERT_EQ(log.targeted_lines().size(), 1u);
    EXPECT_THAT(log.targeted_lines()[0], HasSubstr("ERROR vererav::host: paired devices: " + file.string() +
                                          " could not be read ("));
    EXPECT_THAT(log.targeted_lines()[0], HasSubstr("it is kept as " + aside.string() + " and the list starts empty"));
}

TEST_F(PairedFileOnDisk, ALoadOfADamagedFileSetsItAsideAndReportsIt) {
    // This is valid JSON whose second entry lacks a name. One bad entry condemns the whole list:
    // the load does not return device "a" alone.
    const std::string damaged = R"([{"device_id":"a","name":"A"},{"device_id":"b"}])";
    put(file, damaged);
    EXPECT_THAT(load_saved_devices(folder, "paired.json"), IsEmpty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(paired_contents(aside), damaged);
    ASSERT_EQ(log.targeted_lines().size(), 1u);
    EXPECT_THAT(log.targeted_lines()[0], HasSubstr("missing field `name`"));

    // The load has already moved the damaged file, so this save finds nothing under paired.json to
    // set aside.
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    EXPECT_EQ(paired_contents(aside), damaged) << "the fresh list does not touch the set-aside file";
    EXPECT_EQ(paired_contents(file), devices_text);
}

TEST_F(PairedFileOnDisk, AFileThatCannotBeReadIsLeftInPlaceAndNotReplaced) {
    fs::create_directory(file);  // reading a folder fails while the name is taken
    // Unlike the damaged files above, nothing was read here, so there is no ground for calling the
    // contents bad. The load reports it and leaves the entry under its name.
    EXPECT_THAT(load_saved_devices(folder, "paired.json"), IsEmpty());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_FALSE(fs::exists(aside));
    ASSERT_EQ(log.targeted_lines().size(), 1u);
    EXPECT_THAT(log.targeted_lines()[0], HasSubstr("could not be read"));

    // Replacing something that could not be read might destroy a good list, so the save returns an
    // error instead.
    const auto saved = save_saved_devices(folder, "paired.json", devices);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), HasSubstr("so it is not replaced"));
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(PairedFileOnDisk, ALeftoverTemporaryFileFromACrashChangesNothing) {
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    // A save that stopped half-way through its temporary file.
    put(folder / "paired.json.tmp", "[\n  {\n    \"device_id\": \"3b");
    EXPECT_EQ(load_saved_devices(folder, "paired.json"), devices);
    EXPECT_EQ(paired_contents(file), devices_text);

    // If the leftover bytes found their way into the new file, it would not parse; reading back
    // exactly one device shows that they did not.
    const std::vector<SavedDevice> fewer{devices[1]};
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", fewer));
    EXPECT_EQ(load_saved_devices(folder, "paired.json"), fewer);
    EXPECT_FALSE(fs::exists(folder / "paired.json.tmp"));
    EXPECT_FALSE(fs::exists(aside));
}

TEST_F(PairedFileOnDisk, AFailedSaveLeavesTheOldFile) {
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    // A folder under the temporary name blocks the write even for root, which file permissions
    // would not. The old text surviving shows that paired.json is not touched until the temporary
    // file is complete.
    fs::create_directory(folder / "paired.json.tmp");  // the temporary file cannot be written
    EXPECT_FALSE(save_saved_devices(folder, "paired.json", {}));
    EXPECT_EQ(paired_contents(file), devices_text);
}

// The link goes, and the file is written anew under the temporary name.
TEST_F(PairedFileOnDisk, ASymbolicLinkInPlaceOfTheTemporaryFileIsNotFollowed) {
    const auto target = folder / "elsewhere";
    put(target, "untouched");
    fs::create_symlink(target, folder / "paired.json.tmp");
    EXPECT_TRUE(save_saved_devices(folder, "paired.json", devices));
    EXPECT_EQ(paired_contents(target), "untouched");
    // symlink_status looks at the entry itself. Plain status would follow a link and report a
    // regular file even if the link had been moved into place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(paired_contents(file), devices_text);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "paired.json.tmp")));
}

// Drops the device from the list and says whether it was there.
bool drop(std::vector<SavedDevice>& list, std::string_view id) {
    // The result is what the updater hands back as `changed`: removing one device gives true, and
    // an unknown id gives false, which keeps the file from being written.
    return std::erase_if(list, [&](const SavedDevice& device) { return device.device_id == id; }) > 0;
}

TEST_F(PairedFileOnDisk, AnUpdateSavesWhatItChangedAndSaysWhenTheFileWasLastWritten) {
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    const auto update =
        update_saved_devices(folder, "paired.json", [](std::vector<SavedDevice>& list) { return drop(list, "3b6a27bc"); });
    EXPECT_TRUE(update.changed);
    EXPECT_TRUE(update.saved);
    EXPECT_EQ(update.devices, std::vector<SavedDevice>{devices[1]});
    EXPECT_EQ(load_saved_devices(folder, "paired.json"), update.devices);
    ASSERT_TRUE(update.modified);
    // The stamp has to be that of the file after the write. Taken earlier, it would make the
    // update's own save look like somebody else's change.
    EXPECT_EQ(update.modified->written, fs::last_write_time(file));
    EXPECT_EQ(update.modified, file_stamp(file));
    // The lock file stays after the update. Were it deleted, one process could wait on the old
    // file while another locked a new one of the same name.
    EXPECT_TRUE(fs::exists(folder / "paired.json.lock"));
}

TEST_F(PairedFileOnDisk, AnUpdateThatChangesNothingWritesNothing) {
    const auto update =
        update_saved_devices(folder, "paired.json", [](std::vector<SavedDevice>& list) { return drop(list, "none"); });
    EXPECT_FALSE(update.changed);
    // `saved` means that nothing failed, not that something was written. With no file on disk
    // there is no stamp to give either.
    EXPECT_TRUE(update.saved);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(update.modified);
}

TEST_F(PairedFileOnDisk, AnUpdateWaitsForTheLockAndChangesTheListAsTheHolderLeftIt) {
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    auto lock = platform::FileLock::lock(folder / "paired.json.lock");
    ASSERT_TRUE(lock);
    // Held in an optional so that reset() releases the lock at a chosen moment, before the end of
    // the test.
    std::optional<platform::FileLock> held(std::move(*lock));

    SavedDevicesUpdate update;
    std::thread forgetting([&] {
        update = update_saved_devices(folder, "paired.json",
                                      [](std::vector<SavedDevice>& list) { return drop(list, "3b6a27bc"); });
    });
    // Without this wait the thread might start only after the lock is released, and the test would
    // pass without any waiting having happened.
    ASSERT_TRUE(test::comes_to_wait_for_flock(folder / "paired.json.lock", ::getpid()));
    // Meanwhile the holder pairs a device.
    auto more = devices;
    more.push_back({"0d5e", "Phone", 1700000100});
    // This succeeds while the lock is held, so a plain save does not wait for the lock; the holder
    // may call it directly.
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", more));
    held.reset();
    forgetting.join();

    // Laptop is gone and Phone is kept. Had the update read the list before it got the lock, its
    // save would have written Tablet alone and lost the new pairing.
    const std::vector<SavedDevice> expected{devices[1], {"0d5e", "Phone", 1700000100}};
    EXPECT_EQ(update.devices, expected);
    EXPECT_EQ(load_saved_devices(folder, "paired.json"), expected);
}

TEST_F(PairedFileOnDisk, WithoutItsLockTheListIsChangedInMemoryButNotWritten) {
    ASSERT_TRUE(save_saved_devices(folder, "paired.json", devices));
    // A folder in place of the lock file makes opening it fail.
    fs::create_directory(folder / "paired.json.lock");
    const auto update =
        update_saved_devices(folder, "paired.json", [](std::vector<SavedDevice>& list) { return drop(list, "3b6a27bc"); });
    EXPECT_TRUE(update.changed);
    ASSERT_FALSE(update.saved);
    EXPECT_EQ(update.saved.error().message(), "could not open the lock file " + (folder / "paired.json.lock").string());
    // The caller gets the shortened list although the file still names both devices, so memory and
    // disk differ until a later save succeeds.
    EXPECT_EQ(update.devices, std::vector<SavedDevice>{devices[1]});
    EXPECT_EQ(paired_contents(file), devices_text);
}

}  // namespace
}  // namespace corvane::host
