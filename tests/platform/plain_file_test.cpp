/*
 * Checks in a real temporary folder how files are created, read, described and removed, above all
 * when a name belongs to a link, a FIFO or a folder. Creation refuses a taken name, reading takes
 * regular files up to a byte limit, facts come from a path or from a file already open, and
 * removal takes links away without entering them. Each test builds its own TempFolder, so they
 * share no files. Failures are compared by their whole text, so the wording and the errno number
 * are part of what is checked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include "corvane/platform/plain_file.hpp"
#include "support/child_process.hpp"
#include "support/text_files.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test::read_text;

TEST(PlainFile, ANewFileIsNeverOneThatWasThereAndHasExactlyItsMode) {
    test::TempFolder temp;
    const auto path = temp.path() / "new";
    // A mask of 077 would cut a requested 0755 down to 0700, so the mode check below holds only if
    // the mask has no say in the result. The mask belongs to the whole process and is put back
    // before the first assertion, which could leave the test early.
    const auto old_mask = ::umask(077);
    auto created = create_new_file(path, fs::perms(0755));
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error().chain_text();
    ASSERT_TRUE(created->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
    ASSERT_TRUE(created->sync());
    ASSERT_TRUE(created->close());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755));
    EXPECT_EQ(read_text(path), "abc");

    // Something already of that name, a link above all, is refused and left as it is.
    std::ofstream(temp.path() / "target") << "kept";
    fs::create_symlink(temp.path() / "target", temp.path() / "link");
    // "new" is the regular file made above and "link" leads to an existing file; both must fail
    // alike, and the two reads after the loop show that neither content was cut or overwritten.
    for (const auto* name : {"new", "link"}) {
        const auto again = create_new_file(temp.path() / name, fs::perms(0644));
        ASSERT_FALSE(again) << name;
        EXPECT_EQ(again.error().chain_text(), "File exists (os error 17)") << name;
    }
    EXPECT_EQ(read_text(temp.path() / "target"), "kept");
    EXPECT_EQ(read_text(path), "abc");
}

// A small file read whole, within its limit: never through a link, never a FIFO (which would hold
// the read until a writer came), and a large one found too large after the limit's bytes.
TEST(PlainFile, ASmallFileIsReadWholeWithinItsLimitAndOnlyAsAPlainFile) {
    test::TempFolder temp;
    const auto file = temp.path() / "small";
    std::ofstream(file) << "12345";
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with a limit of 4.
    EXPECT_EQ(read_plain_file(file, 5).value(), "12345");
    // A missing file is no error here: the result holds a value, and that value is an empty
    // optional.
    EXPECT_EQ(read_plain_file(temp.path() / "missing", 5).value(), std::nullopt);
    const auto larger = read_plain_file(file, 4);
    ASSERT_FALSE(larger);
    EXPECT_EQ(larger.error().chain_text(), "it is larger than 4 bytes");

    // 300 MB that takes no room: a read of all of it would take its size in memory.
    const auto huge = temp.path() / "huge";
    { std::ofstream(huge) << "{"; }
    fs::resize_file(huge, 300u << 20);
    EXPECT_EQ(read_plain_file(huge, 65536).error().chain_text(), "it is larger than 65536 bytes");

    fs::create_symlink(file, temp.path() / "link");
    ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(temp.path() / "folder");
    for (const auto* name : {"link", "fifo", "folder"}) {
        const auto read = read_plain_file(temp.path() / name, 5);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().chain_text(), "not a plain file") << name;
    }
}

TEST(PlainFile, AFileIsReadAgainFromItsStart) {
    test::TempFolder temp;
    std::ofstream(temp.path() / "file") << "twice";
    auto file = open_plain_file(temp.path() / "file");
    ASSERT_TRUE(file);
    // Larger than the five bytes of the file, so one read can take all of it.
    std::array<std::uint8_t, 16> buffer{};
    for (int round = 0; round < 2; ++round) {
        const auto got = file->read_some(buffer);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *got), "twice");
        // Without going back, the second round would start at the end of the file and get no
        // bytes.
        ASSERT_TRUE(file->rewind());
    }
}

// An entry's facts are its own (a link's, not its target's); an open file's stay those of the
// file opened, whatever takes its name afterwards.
TEST(PlainFile, FactsAreOfTheEntryItselfOrOfTheOpenFile) {
    test::TempFolder temp;
    const auto path = temp.path() / "file";
    std::ofstream(path) << "five!";
    // Another owner where the test may give one.
    const auto owner = ::geteuid() == 0 ? 65534u : ::geteuid();
    if (::geteuid() == 0) {
        // A group of -1 leaves the group as it is. As root this gives the file another owner than
        // the link and the FIFO made below, so facts taken from the link's target would show a
        // wrong owner.
        ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    fs::create_symlink(path, temp.path() / "link");
    ::mkfifo((temp.path() / "fifo").c_str(), 0600);
    std::ofstream(temp.path() / "other") << "2!";

    struct Case {
        const char* shows;
        fs::path path;
        EntryFacts facts;
    };
    // A symbolic link's size is the length of the path stored in it, so the link's row expects the
    // length of `path` and not the 5 bytes of its target.
    const Case cases[] = {
        {"a file", path, {true, owner, 5}},
        {"a link to it", temp.path() / "link", {false, ::geteuid(), path.string().size()}},
        {"a FIFO", temp.path() / "fifo", {false, ::geteuid(), 0}},
    };
    for (const auto& c : cases) {
        const auto facts = entry_facts(c.path);
        ASSERT_TRUE(facts) << c.shows;
        EXPECT_EQ(facts->regular, c.facts.regular) << c.shows;
        EXPECT_EQ(facts->owner, c.facts.owner) << c.shows;
        EXPECT_EQ(facts->size, c.facts.size) << c.shows;
    }
    EXPECT_EQ(entry_facts(temp.path() / "missing").error().chain_text(), "No such file or directory (os error 2)");

    // Opened before the rename, which puts the two-byte file under the same name. The descriptor
    // stays with the old file, so its facts still say 5 bytes while a new look at the path says 2.
    auto file = open_plain_file(path);
    ASSERT_TRUE(file);
    fs::rename(temp.path() / "other", path);
    const auto opened = file->facts();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->owner, owner);
    EXPECT_EQ(opened->size, 5u);
    EXPECT_EQ(entry_facts(path)->size, 2u);
}

TEST(PlainFile, RemovingFollowsNoLink) {
    test::TempFolder temp;
    // Lies beside the tree and is reached from it only through links, so the loss of "kept" would
    // mean that a removal went through one of them.
    const auto outside = temp.path() / "outside";
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "deep" / "kept") << "kept";
    const auto tree = temp.path() / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "a" / "b" / "file") << "x";
    fs::create_directory_symlink(outside, tree / "a" / "to-outside");
    fs::create_symlink(outside / "deep" / "kept", tree / "a" / "b" / "to-file");
    ::mkfifo((tree / "fifo").c_str(), 0600);

    struct Case {
        const char* shows;
        fs::path path;
    };
    fs::create_directory_symlink(outside, temp.path() / "link-to-outside");
    std::ofstream(temp.path() / "plain") << "x";
    // The first row has links at two depths and a FIFO inside the tree, the second is itself a
    // link to a folder, and the last shows that removing a name that is not there succeeds.
    const Case cases[] = {
        {"a folder tree with links in it", tree},
        {"a link to a folder", temp.path() / "link-to-outside"},
        {"a file", temp.path() / "plain"},
        {"nothing", temp.path() / "missing"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(remove_unfollowed(c.path)) << c.shows;
        // symlink_status looks at the entry itself; a plain exists follows links and would report
        // a leftover link with a lost target as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.shows;
        EXPECT_EQ(read_text(outside / "deep" / "kept"), "kept") << c.shows;
    }
}

}  // namespace
}  // namespace corvane::platform
