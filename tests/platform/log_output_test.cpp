/*
 * Checks that AppendFile adds to what a file already holds, keeps a file it creates private to its
 * owner, and reports failed opens and writes.
 */
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corvane/platform/log_output.hpp"
#include "support/child_process.hpp"

namespace corvane::platform {
namespace {

TEST(LogOutputAppendFile, MakesAPrivateFileAndAppends) {
    test::TempFolder temp;
    const auto path = temp.path() / "host.log";
    std::ofstream(path) << "earlier\n";
    ::chmod(path.c_str(), 0644);
    {
        auto file = AppendFile::open(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all("one\n"));
        ASSERT_TRUE(file->write_all("two\n"));
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "earlier\none\ntwo\n");

    const auto fresh = temp.path() / "new.log";
    // The mode is checked on a file that open creates itself, since host.log already existed with
    // a mode of its own.
    ASSERT_TRUE(AppendFile::open(fresh));
    struct stat facts {};
    ASSERT_EQ(::stat(fresh.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

TEST(LogOutputAppendFile, OpeningAnEmptyPathOrAMissingFolderFails) {
    EXPECT_FALSE(AppendFile::open(""));
    EXPECT_FALSE(AppendFile::open("/nonexistent/folder/host.log"));
}

TEST(LogOutputAppendFile, AFullDiskIsAnError) {
    // The /dev/full device opens normally and fails writes with "no space left", so no disk has to
    // be filled.
    auto file = AppendFile::open("/dev/full");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->write_all("line\n"));
}

}  // namespace
}  // namespace corvane::platform
