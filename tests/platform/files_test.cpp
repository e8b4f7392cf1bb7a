#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "support/child_process.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

mode_t followed_mode_of(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::stat(path.c_str(), &facts), 0);
    return facts.st_mode & 07777;
}

TEST(Files, ReadsAWholeFileOrNothingWhenItIsMissing) {
    test::TempFolder temp;
    EXPECT_EQ(read_file_if_present(temp.path() / "missing").value(), std::nullopt);
    std::string big(100000, 'x');
    big[99999] = '\0';
    std::ofstream(temp.path() / "big", std::ios::binary) << big;
    EXPECT_EQ(read_file_if_present(temp.path() / "big").value(), big);
    EXPECT_FALSE(read_file_if_present(temp.path()));
}

TEST(Files, ReplacesAFileThroughItsTemporaryFile) {
    test::TempFolder temp;
    const auto file = temp.path() / "f.json";
    const auto temporary = temp.path() / "f.json.tmp";
    ASSERT_TRUE(replace_file(file, temporary, "first"));
    EXPECT_EQ(contents(file), "first");
    EXPECT_EQ(followed_mode_of(file), 0600u);
    // A leftover that anyone may read is made the owner's alone before it takes the bytes.
    std::ofstream(temporary) << "a longer leftover of a crash";
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    ASSERT_TRUE(replace_file(file, temporary, "2nd"));
    EXPECT_EQ(contents(file), "2nd");
    EXPECT_EQ(followed_mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(temporary));
}

// A file others may read (a service's status) has that mode the moment it replaces the last one:
// a mode set after the rename leaves a moment in which another user finds the file unreadable.
TEST(Files, AReplacedFileAppearsWithTheModeAskedFor) {
    test::TempFolder temp;
    const auto file = temp.path() / "status.json";
    const auto temporary = temp.path() / "status.json.tmp";
    std::ofstream(temporary) << "a leftover of the owner's alone";
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(replace_file(file, temporary, "running", fs::perms(0644)));
    EXPECT_EQ(contents(file), "running");
    EXPECT_EQ(followed_mode_of(file), 0644u);
    ASSERT_TRUE(replace_file(file, temporary, "stopped"));
    EXPECT_EQ(followed_mode_of(file), 0600u);
}

TEST(Files, CreatesAFileOnlyWhereNothingIs) {
    test::TempFolder temp;
    const auto file = temp.path() / "identity.bin";
    const std::vector<std::uint8_t> first{1, 2, 3}, second{9};
    EXPECT_EQ(create_file(file, first).value(), Creation::Created);
    EXPECT_EQ(contents(file), "\x01\x02\x03");
    EXPECT_EQ(followed_mode_of(file), 0600u);
    EXPECT_EQ(create_file(file, second).value(), Creation::Existed);
    EXPECT_EQ(contents(file), "\x01\x02\x03");
    EXPECT_EQ(entries(temp.path()), 1u) << "no temporary file is left behind";
}

TEST(Files, CreatingInAMissingFolderFails) {
    test::TempFolder temp;
    EXPECT_FALSE(create_file(temp.path() / "no" / "file", std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace corvane::platform
