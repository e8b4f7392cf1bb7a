/*
 * Makes real folders under a temporary one and checks how they are created, inspected, locked down
 * to root and opened as drop folders. Modes and owners after a change are mostly read back with
 * lstat, independently of the code under test. What can be checked depends on the effective user:
 * handing a folder to root is tested only as root, and the refusal only as anyone else.
 */
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/platform/folder_security.hpp"
#include "support/child_process.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Describes a link itself and not its target. A failed lstat marks the test as failed but still
// returns, with every field zero.
struct stat look(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    return facts;
}

// The mask keeps the sticky bit beside the permissions, so 01777 and 0777 compare as different.
mode_t mode_of(const fs::path& path) { return look(path).st_mode & 07777; }

// An owner that is not root, for a folder root hands to someone else.
constexpr uid_t kNobody = 65534;

TEST(FolderSecurity, PrivateFoldersAreTheOwnersAlone) {
    test::TempFolder temp;
    const auto one = temp.path() / "one";
    EXPECT_EQ(create_private_folder(one).value(), FolderCreation::Created);
    EXPECT_EQ(mode_of(one), 0700u);
    EXPECT_EQ(create_private_folder(one).value(), FolderCreation::Existed);
    // The single-folder call makes no parents. The plural one below does, and gives each folder it
    // makes the mode 0700, not just the last.
    EXPECT_FALSE(create_private_folder(temp.path() / "missing" / "child"));

    const auto deep = temp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_folders(deep));
    for (const auto& made : {temp.path() / "a", temp.path() / "a" / "b", deep}) EXPECT_EQ(mode_of(made), 0700u) << made;
    EXPECT_TRUE(create_private_folders(deep));

    const auto file = temp.path() / "file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(create_private_folders(file));
    EXPECT_FALSE(create_private_folders(file / "below"));
}

TEST(FolderSecurity, InspectDoesNotFollowLinks) {
    test::TempFolder temp;
    const auto real = temp.path() / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, temp.path() / "link");
    std::ofstream(temp.path() / "file") << "x";

    EXPECT_TRUE(inspect_folder(real)->real_folder);
    // The test made this folder itself, so it belongs to the system exactly when the test runs as
    // root.
    EXPECT_EQ(inspect_folder(real)->system_owned, ::geteuid() == 0);
    EXPECT_FALSE(inspect_folder(temp.path() / "link")->real_folder);
    EXPECT_FALSE(inspect_folder(temp.path() / "file")->real_folder);
    EXPECT_FALSE(inspect_folder(temp.path() / "missing"));
}

// Who else may change a folder: write rights of group or others, and whether the sticky bit keeps
// each entry to its owner.
TEST(FolderSecurity, InspectSaysWhoElseMayChangeTheFolder) {
    test::TempFolder temp;
    const struct {
        mode_t mode;
        bool others_may_write;
        // The last case shows that the two answers are independent: 01755 has the sticky bit
        // although nobody else may write.
        bool owners_keep_entries;
    } cases[] = {{0755, false, false}, {0775, true, false}, {0757, true, false}, {01777, true, true}, {01755, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:o}", c.mode));
        const auto folder = temp.path() / fmt::format("{:o}", c.mode);
        fs::create_directory(folder);
        // The umask may take bits away from a folder as it is created, so the exact mode is set
        // afterwards.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const auto facts = inspect_folder(folder);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->others_may_write, c.others_may_write);
        EXPECT_EQ(facts->owners_keep_entries, c.owners_keep_entries);
        EXPECT_EQ(facts->owner, ::geteuid());
    }
}

TEST(FolderSecurity, LockDownAndDropFolderRefuseLinks) {
    test::TempFolder temp;
    const auto real = temp.path() / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, temp.path() / "link");
    EXPECT_FALSE(lock_down_folder(temp.path() / "link"));
    EXPECT_FALSE(open_drop_folder(temp.path() / "link"));
    EXPECT_FALSE(lock_down_folder(temp.path() / "missing"));
}

TEST(FolderSecurity, LockDownGivesTheFolderToRootAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to root";
    test::TempFolder temp;
    const auto folder = temp.path() / "state";
    fs::create_directory(folder);
    // Owner, group and mode all start out wrong, so the checks after the lock-down prove that each
    // was changed.
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ::chmod(folder.c_str(), 0777);
    EXPECT_FALSE(inspect_folder(folder)->system_owned);

    ASSERT_TRUE(lock_down_folder(folder));
    const auto facts = look(folder);
    EXPECT_EQ(facts.st_uid, 0u);
    EXPECT_EQ(facts.st_gid, 0u);
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
    EXPECT_TRUE(inspect_folder(folder)->system_owned);

    // Starts from the locked-down folder: the mode goes from 0700 to 01777 while root stays the
    // owner.
    ASSERT_TRUE(open_drop_folder(folder));
    EXPECT_EQ(mode_of(folder), 01777u);
    EXPECT_EQ(look(folder).st_uid, 0u);
}

TEST(FolderSecurity, OnlyRootCanLockDown) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may lock down any folder";
    test::TempFolder temp;
    EXPECT_FALSE(lock_down_folder(temp.path()));
}

}  // namespace
}  // namespace corvane::platform
