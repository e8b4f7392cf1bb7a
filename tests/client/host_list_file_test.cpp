/*
 * Checks how the list of paired hosts is saved to and loaded from hosts.json, and what happens
 * when that file is missing, damaged, unreadable or cannot be written. The file tests each work in
 * a fresh temporary folder: they lay out the disk first, call save_host_list or load_host_list,
 * then compare both the result and what is left on disk. Where log lines matter, the LogCapture is
 * created before the call that should write them. A last test covers copying a saved host into a
 * ConnectTarget.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corvane/client/connect_target.hpp"
#include "corvane/client/host_list_file.hpp"
#include "support/log_capture.hpp"
#include "support/child_process.hpp"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so comparisons are exact. A file that cannot be opened
// gives an empty string, so a test for absence has to ask fs::exists.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are in place before the next line runs.
void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The mask drops the file type bits, so a regular file's 0100600 compares as 0600. If stat fails,
// the zeroed struct gives 0 besides the failed expectation.
mode_t mode_of(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::stat(path.c_str(), &facts), 0);
    return facts.st_mode & 07777;
}

// Filters by target and level, so that other log lines do not upset the exact counts the tests
// expect.
std::vector<std::string> errors(const ::corvane::test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.events()) {
        if (line.target == "corvane_client::app" && line.level == log::Level::Error) lines.push_back(line.message);
    }
    return lines;
}

// Builds an equal list on each call, so a test can save one and compare what it loads with
// another.
client::HostList one_host() {
    client::HostList hosts;
    auto& entry = client::remember_host(hosts, "ab", "Den", "https://s.example");
    entry.wake = client::WakeInfo{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = "10.0.0.2", .token = "secret-token"};
    return hosts;
}

TEST(HostListFile, SavesTheListForItsOwnerOnly) {
    test::TempFolder temp;
    const ClientFiles files(temp.path());
    // An older file anyone could read.
    put(temp.path() / "hosts.json", "[]");
    // This is mode 0744. Rewriting the file in place would keep it, so the 0600 expected below has
    // to come from the save.
    fs::permissions(temp.path() / "hosts.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    save_host_list(files, one_host());
    EXPECT_EQ(contents(temp.path() / "hosts.json"), client::host_list_to_json(one_host()));
    EXPECT_EQ(mode_of(temp.path() / "hosts.json"), 0600u);
    EXPECT_FALSE(fs::exists(temp.path() / "hosts.json.tmp"));
    EXPECT_EQ(load_host_list(files).hosts, one_host());
}

TEST(HostListFile, StartsEmptyWithoutAFile) {
    test::TempFolder temp;
    const auto loaded = load_host_list(ClientFiles(temp.path()));
    EXPECT_TRUE(loaded.hosts.empty());
    EXPECT_EQ(loaded.notice, std::nullopt);
    EXPECT_TRUE(loaded.writable);
}

TEST(HostListFile, SetsADamagedFileAsideAndStartsAFreshList) {
    // An empty file counts as damaged, unlike a missing one. The others are an entry with only a
    // host_id and a complete list with text after it.
    for (const std::string damaged : {"", "[{\"host_id\": \"a\"}]", "[] x"}) {
        test::TempFolder temp;
        const ClientFiles files(temp.path());
        put(temp.path() / "hosts.json", damaged);
        // The name for the damaged file is already taken, so setting it aside must replace the
        // older copy.
        put(temp.path() / "hosts.json.unreadable", "an older one");
        ::corvane::test::LogCapture log;

        const auto loaded = load_host_list(files);
        EXPECT_TRUE(loaded.hosts.empty());
        EXPECT_EQ(loaded.notice,
                  "The list of paired hosts could not be read. It is kept as hosts.json.unreadable. Pair the hosts "
                  "again.");
        EXPECT_FALSE(fs::exists(temp.path() / "hosts.json"));
        EXPECT_EQ(contents(temp.path() / "hosts.json.unreadable"), damaged);
        const auto lines = errors(log);
        ASSERT_EQ(lines.size(), 1u) << damaged;
        EXPECT_TRUE(lines[0].starts_with("hosts.json cannot be read: ")) << lines[0];

        // With the damaged file out of the way, saving works again and leaves the kept copy alone.
        save_host_list(files, one_host());
        EXPECT_EQ(contents(temp.path() / "hosts.json.unreadable"), damaged);
        EXPECT_EQ(load_host_list(files).hosts, one_host());
    }
}

// A damaged file that cannot be set aside may still hold pairings: it stays, and the list is
// not saved over it.
TEST(HostListFile, KeepsADamagedFileThatCannotBeSetAside) {
    test::TempFolder temp;
    const ClientFiles files(temp.path());
    put(temp.path() / "hosts.json", "{");
    // A file cannot be renamed over a folder, and a folder with something in it does not go away
    // with a plain remove.
    fs::create_directories(temp.path() / "hosts.json.unreadable" / "in-the-way");
    const auto loaded = load_host_list(files);
    EXPECT_TRUE(loaded.hosts.empty());
    EXPECT_FALSE(loaded.writable);
    ASSERT_TRUE(loaded.notice);
    // Only the fixed start and end are compared; the reason between them is left open.
    EXPECT_TRUE(loaded.notice->starts_with("The list of paired hosts could not be read. It could not be set aside "
                                           "(could not set hosts.json aside: "))
        << *loaded.notice;
    EXPECT_TRUE(loaded.notice->ends_with("), so it is left as it is: hosts paired now are not remembered."))
        << *loaded.notice;
    EXPECT_EQ(contents(temp.path() / "hosts.json"), "{");
}

// Only a missing file means no hosts. One that is there but cannot be read (here a folder of
// that name; a file without read access as another user in the window's own test) is left as
// it is, with a notice, and the list is not saved over it.
TEST(HostListFile, KeepsAFileThatCannotBeRead) {
    test::TempFolder temp;
    const ClientFiles files(temp.path());
    fs::create_directories(temp.path() / "hosts.json" / "inside");
    ::corvane::test::LogCapture log;
    const auto loaded = load_host_list(files);
    EXPECT_TRUE(loaded.hosts.empty());
    EXPECT_FALSE(loaded.writable);
    ASSERT_TRUE(loaded.notice);
    EXPECT_TRUE(loaded.notice->starts_with("The list of paired hosts could not be read (could not read hosts.json: "))
        << *loaded.notice;
    EXPECT_TRUE(loaded.notice->ends_with("). It is left as it is: hosts paired now are not remembered."))
        << *loaded.notice;
    EXPECT_TRUE(fs::exists(temp.path() / "hosts.json" / "inside"));
    EXPECT_FALSE(fs::exists(temp.path() / "hosts.json.unreadable"));
    EXPECT_EQ(errors(log).size(), 1u);
}

TEST(HostListFile, AFailedSaveIsLoggedAndKeepsTheOldFile) {
    test::TempFolder temp;
    const ClientFiles files(temp.path());
    put(temp.path() / "hosts.json", "[]");
    // A filled folder under the temporary name makes the write fail before hosts.json is touched.
    fs::create_directories(temp.path() / "hosts.json.tmp" / "in-the-way");
    ::corvane::test::LogCapture log;
    save_host_list(files, one_host());
    const auto lines = errors(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("could not save the list of hosts: could not write hosts.json: ")) << lines[0];
    EXPECT_EQ(contents(temp.path() / "hosts.json"), "[]");
}

TEST(ConnectTarget, CopiesTheSavedHostsConnectDetails) {
    const auto hosts = one_host();
    EXPECT_EQ(clone_connect_target(hosts.front()), (client::ConnectTarget{
                                                       .host_id = "ab",
                                                       .name = "Den",
                                                       .service_url = "https://s.example",
                                                       .wake = hosts.front().wake,
                                                   }));
}

}  // namespace
}  // namespace corvane::client
