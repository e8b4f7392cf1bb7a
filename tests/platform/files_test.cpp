#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "support/child_process.hpp"
#include "support/fifo_wait.hpp"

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

// What a folder saw happen to its files since the watch began, in order: "attributes NAME"
// (a mode, owner or time changed) and "moved in NAME".
class FolderChanges {
public:
    explicit FolderChanges(const fs::path& folder) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(watch_, folder.c_str(), IN_ATTRIB | IN_MOVED_TO), 0);
    }
    ~FolderChanges() { ::close(watch_); }
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    std::vector<std::string> take() {
        std::vector<std::string> seen;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(watch_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                seen.push_back(((event->mask & IN_ATTRIB) ? "attributes " : "moved in ") + name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    int watch_;
};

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
    // The mode the file has once in place is the one it had at the rename: nothing changes it
    // after it moved in.
    const struct {
        const char* bytes;
        std::optional<fs::perms> asked;  // none: the default, the owner's alone
        mode_t mode;
    } cases[] = {{"running", fs::perms(0644), 0644u}, {"stopped", std::nullopt, 0600u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        FolderChanges changes(temp.path());
        ASSERT_TRUE(c.asked ? replace_file(file, temporary, c.bytes, *c.asked) : replace_file(file, temporary, c.bytes));
        EXPECT_EQ(contents(file), c.bytes);
        EXPECT_EQ(followed_mode_of(file), c.mode);
        const auto seen = changes.take();
        const auto moved_in = std::ranges::find(seen, "moved in status.json");
        ASSERT_NE(moved_in, seen.end());
        EXPECT_EQ(std::find(moved_in, seen.end(), "attributes status.json"), seen.end())
            << "the mode was set after the rename";
    }
}

// What stands under the temporary name (a link to another file, a FIFO nobody reads) is never
// written through, nor waited on: it goes, and the file is written anew.
TEST(Files, WhatStandsUnderTheTemporaryNameIsNeitherFollowedNorWaitedOn) {
    test::TempFolder temp;
    const auto victim = temp.path() / "victim";
    std::ofstream(victim) << "kept";
    const auto file = temp.path() / "answer.json";
    const auto temporary = temp.path() / "answer.tmp";
    const std::function<void()> plant[] = {
        [&] { fs::create_symlink(victim, temporary); },
        [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0666), 0); },
    };
    for (const auto& planted : plant) {
        planted();
        const auto written = test::unless_it_waits_on(temporary, [&] { return replace_file(file, temporary, "answer"); });
        ASSERT_TRUE(written) << "the write waited on what was under the temporary name";
        EXPECT_TRUE(*written);
        EXPECT_EQ(contents(file), "answer");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        EXPECT_EQ(contents(victim), "kept");
        fs::remove(file);
    }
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
