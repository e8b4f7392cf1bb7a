// Advisory locks on a lock file, as processes take them around a shared file's read-change-write.
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/platform/file_lock.hpp"
#include "support/child_process.hpp"
#include "support/file_locks.hpp"
#include "support/read_only_mount.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
protected:
    test::TempFolder temp;
    // This uses `temp`, so it must stay declared after it: members are initialised in declaration
    // order. The path is only named here; the first lock taken makes the file.
    fs::path lock_file = temp.path() / "paired.json.lock";
};

TEST_F(FileLockTest, OneHolderAtATimeAndTheNextOnceItIsGiven) {
    auto first = FileLock::try_lock(lock_file);
    // Two answers are nested here. The outer one says whether the lock file could be opened, the
    // inner one whether the lock was free, so a held lock is a success with nothing inside and not
    // an error.
    ASSERT_TRUE(first && *first);
    const auto second = FileLock::try_lock(lock_file);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "the lock is held";

    // Moving the lock keeps it held; dropping the moved-to object gives it up.
    auto moved = std::move(**first);
    EXPECT_FALSE(*FileLock::try_lock(lock_file));
    { const auto released = std::move(moved); }
    const auto third = FileLock::try_lock(lock_file);
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
}

TEST_F(FileLockTest, LockWaitsForTheHolderToGiveItUp) {
    auto held = FileLock::try_lock(lock_file);
    ASSERT_TRUE(held && *held);
    bool taken = false;
    std::thread waiter([&] {
        auto lock = FileLock::lock(lock_file);
        taken = lock.has_value();
    });
    // The holder gives up only once the waiter is seen blocked. Released earlier, the lock could
    // be free when the thread asks, and the test would pass without any waiting. The process is
    // our own because the waiter is one of its threads.
    ASSERT_TRUE(test::comes_to_wait_for_flock(lock_file, ::getpid()));
    // Emptying the inner optional destroys the lock, which is what lets the waiter go on. `taken`
    // needs no atomic, as it is read only after the join.
    held->reset();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST_F(FileLockTest, TheLockFileIsItsOwnersAndStays) {
    { const auto lock = FileLock::lock(lock_file); ASSERT_TRUE(lock); }
    struct stat facts {};
    ASSERT_EQ(::stat(lock_file.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(lock_file)) << "removing it would let two holders lock two files";
}

TEST_F(FileLockTest, ALinkOrAFolderInItsPlaceIsRefused) {
    fs::create_symlink(temp.path() / "elsewhere", lock_file);
    const auto through_link = FileLock::lock(lock_file);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message(), "could not open the lock file " + lock_file.string());
    EXPECT_FALSE(fs::exists(temp.path() / "elsewhere")) << "nothing is made where the link points";

    const auto folder_lock = temp.path() / "folder.lock";
    fs::create_directory(folder_lock);
    // The outer result is empty, so this is a failure to open and cannot be mistaken for a lock
    // that someone holds.
    EXPECT_FALSE(FileLock::try_lock(folder_lock));
    EXPECT_FALSE(FileLock::lock(temp.path() / "missing" / "x.lock"));
}

// A disk that turned read-only takes no new lock file, but one that is there is locked as before:
// one holder at a time.
TEST_F(FileLockTest, ALockFileOnADiskThatTurnedReadOnlyIsLockedAsBefore) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to turn a folder read-only";
    { const auto lock = FileLock::lock(lock_file); ASSERT_TRUE(lock); }
    // The lock file has to be made before this line, since afterwards the folder takes no new
    // files.
    const test::ReadOnlyMount read_only(temp.path());
    if (!read_only.ok()) GTEST_SKIP() << read_only.why();
    auto first = FileLock::try_lock(lock_file);
    ASSERT_TRUE(first) << first.error().chain_text();
    ASSERT_TRUE(*first);
    const auto second = FileLock::try_lock(lock_file);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "the lock is held";
    const auto made = FileLock::try_lock(temp.path() / "new.lock");
    ASSERT_FALSE(made);
    // `chain_text()` adds the system's cause to the message, where `message()` gives the outer
    // sentence alone.
    EXPECT_EQ(made.error().chain_text(),
              fmt::format("could not open the lock file {}: Read-only file system (os error 30)",
                          (temp.path() / "new.lock").string()));
}

}  // namespace
}  // namespace corvane::platform
