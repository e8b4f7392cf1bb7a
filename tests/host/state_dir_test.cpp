/*
 * Checks which folder the host and client keep their state in, who may enter it, and what the
 * errors say when it cannot be made. A fixture points the environment variables and the system
 * root at a temporary folder, so the calls work on real folders there, and the tests compare the
 * returned path and shared flag with what is on disk. Some cases run as root only and others as an
 * ordinary user only, so one run skips part of them.
 */
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/host/state_dir.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using WordList = std::vector<std::string>;

constexpr uid_t kNobody = 65534;

// Uses lstat, so a link is described itself and not its target. A failed call is recorded but does
// not stop the test: the caller then gets zeroed facts, in which st_uid reads as 0, the same as
// root.
struct stat look(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    return facts;
}

// User folders and the per-machine root inside a temporary folder.
class StateDirFolders : public ::testing::Test {
protected:
    StateDirFolders() {
        // Values set on the machine running the tests would otherwise decide the results. temp_ is
        // declared after env_, but both are built before this body runs, so temp_.path() can be
        // used here.
        for (const char* name : {"ProgramFiles", "ProgramData", "XDG_CONFIG_HOME", "COMPUTERNAME"}) env_.unset(name);
        env_.set("APPDATA", (temp_.path() / "appdata").string());
        env_.set("HOME", (temp_.path() / "home").string());
        env_.set("CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string());
    }

    fs::path root() const { return temp_.path() / "root"; }
    fs::path state_root() const { return root() / "opt/Corvane/state"; }
    const fs::path& temp() const { return temp_.path(); }

    // Writes the unit file that makes the service count as installed. The unnamed stream closes at
    // the end of its statement, so the file is complete when the caller goes on.
    void install_service() {
        const auto unit = root() / "etc/systemd/system/CorvaneHost.service";
        fs::create_directories(unit.parent_path());
        std::ofstream(unit) << "[Service]\n";
    }

    test::ScopedEnvironment env_;

private:
    test::TempFolder temp_;
};

TEST_F(StateDirFolders, ProgramFilesDir) {
    EXPECT_EQ(program_files_dir().value(), root() / "opt/Corvane");
    env_.set("ProgramFiles", "/w/Program Files");
    EXPECT_EQ(program_files_dir().value(), fs::path("/w/Program Files/Corvane"));
    // A lone 0xE9 byte opens a longer UTF-8 sequence that never comes, so the value is not valid
    // text. The expected result is an error, not a fall back to the system root.
    env_.set("ProgramFiles", "/w/caf\xe9");
    EXPECT_EQ(program_files_dir().error().message(), "the program folder has a name that is not text");
    env_.unset("ProgramFiles");
    env_.set("CORVANE_SYSTEM_ROOT", "relative");
    EXPECT_EQ(program_files_dir().error().message(), "the system did not say where programs go");
}

TEST_F(StateDirFolders, ComputerName) {
    env_.set("COMPUTERNAME", "DEN-PC");
    EXPECT_EQ(computer_name(), "DEN-PC");
    // An empty name counts as unset. The fallback is kept because its text depends on the machine;
    // the bytes further down that are not valid UTF-8 must lead to the same one.
    env_.set("COMPUTERNAME", "");
    const auto fallback = computer_name();
    EXPECT_FALSE(fallback.empty());
    EXPECT_NE(fallback, "");
    env_.set("COMPUTERNAME", "caf\xe9");
    EXPECT_EQ(computer_name(), fallback);
}

TEST_F(StateDirFolders, UserStateDir) {
    const auto given = temp() / "given";
    const auto state = user_state_dir(given, "host");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->path, given) << "a given folder is used unchanged";
    EXPECT_FALSE(state->shared);
    EXPECT_TRUE(fs::is_directory(given));

    const auto made = user_state_dir(std::nullopt, "client");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path, temp() / "appdata/Corvane/client");
    EXPECT_EQ(look(made->path).st_mode & 0777, 0700u);
    EXPECT_EQ(look(temp() / "appdata/Corvane").st_mode & 0777, 0700u);

    std::ofstream(temp() / "file") << "x";
    // A plain file where a parent folder should be makes the creation fail for root as well, which
    // missing permissions would not.
    const auto blocked = user_state_dir(temp() / "file" / "below", "host");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "could not create " + (temp() / "file" / "below").string());
    EXPECT_EQ(blocked.error().causes().size(), 1u);

    env_.unset("APPDATA");
    env_.unset("HOME");
    EXPECT_EQ(user_state_dir(std::nullopt, "host").error().chain_text(), "none of APPDATA, XDG_CONFIG_HOME and HOME is set");

    // A home that cannot be written to: the error says what places the folder.
    env_.set("APPDATA", (temp() / "file").string());
    const auto home_blocked = user_state_dir(std::nullopt, "host");
    ASSERT_FALSE(home_blocked);
    // Unlike the error for a given folder above, this one adds where the place came from, as the
    // caller never named it.
    EXPECT_EQ(home_blocked.error().message(),
              "could not create " + (temp() / "file/Corvane/host").string() +
                  " (its place comes from APPDATA, XDG_CONFIG_HOME or HOME; --state DIR names another)");
}

TEST_F(StateDirFolders, ChoiceOfTheHostFolder) {
    struct Case {
        bool state_given, local_system, service_installed;
        HostStateChoice choice;
    };
    // The first row has all three set, which shows that a given folder wins. Either of the other
    // two alone is enough for the service's folder, and the user's folder is left for when none
    // holds.
    const Case cases[] = {
        {true, true, true, HostStateChoice::GivenFolder},     {true, false, false, HostStateChoice::GivenFolder},
        {false, true, false, HostStateChoice::ServiceFolder}, {false, false, true, HostStateChoice::ServiceFolder},
        {false, false, false, HostStateChoice::UserFolder},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_host_state(c.state_given, c.local_system, c.service_installed), c.choice);
    }
}

TEST_F(StateDirFolders, HostStateDirTakesTheGivenFolderEvenWithTheServiceInstalled) {
    install_service();
    const auto given = temp() / "mine";
    const auto state = host_state_dir(WordList{"--display", "2", "--state", given.string()});
    ASSERT_TRUE(state) << state.error().chain_text();
    EXPECT_EQ(state->path, given);
    EXPECT_FALSE(state->shared);
}

TEST_F(StateDirFolders, HostStateDirWithoutAFolderUsesTheServiceFolderOnceInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make the service's folder";
    install_service();
    // Here --state is the last word with no folder after it, and counts as not given instead of
    // giving an error.
    const auto state = host_state_dir(WordList{"--state"});
    ASSERT_TRUE(state) << state.error().chain_text();
    EXPECT_EQ(state->path, state_root() / "host");
    EXPECT_TRUE(state->shared);
}

TEST_F(StateDirFolders, HostStateDirOfAUser) {
    if (::geteuid() == 0) GTEST_SKIP() << "root always gets the service's folder";
    const auto state = host_state_dir(WordList{});
    ASSERT_TRUE(state) << state.error().chain_text();
    EXPECT_EQ(state->path, temp() / "appdata/Corvane/host");
    EXPECT_FALSE(state->shared);
}

TEST_F(StateDirFolders, ServiceStateDirMakesAndLocksDownTheRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make the service's folder";
    const auto state = service_state_dir("host");
    ASSERT_TRUE(state) << state.error().chain_text();
    EXPECT_EQ(state->path, state_root() / "host");
    EXPECT_TRUE(state->shared);
    const auto facts = look(state_root());
    EXPECT_EQ(facts.st_uid, 0u);
    // The mask 07777 takes in the set-user, set-group and sticky bits, so a stray one of them
    // fails the check too.
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_directory(state_root() / "host"));

    ::chmod(state_root().c_str(), 0755);
    ASSERT_TRUE(service_state_dir("host"));
    EXPECT_EQ(look(state_root()).st_mode & 07777, 0700u) << "the lock-down is set again on every call";
}

TEST_F(StateDirFolders, ServiceStateDirRefusesLinksAndForeignOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make the service's folder";
    const std::string refusal = state_root().string() +
                                " was not made by Corvane (it belongs to someone other than root, or is a link): "
                                "remove it and try again";
    const auto elsewhere = temp() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(state_root().parent_path());
    // Root makes both the link and its target here, so an owner check that followed the link would
    // find nothing wrong; the link itself has to be noticed.
    fs::create_directory_symlink(elsewhere, state_root());
    auto state = service_state_dir("host");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().chain_text(), refusal) << "a link to a root-owned folder";

    fs::remove(state_root());
    fs::create_directory(state_root());
    ASSERT_EQ(::chown(state_root().c_str(), kNobody, kNobody), 0);
    state = service_state_dir("host");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().chain_text(), refusal);
    EXPECT_EQ(look(state_root()).st_uid, kNobody) << "a refused folder is left alone";

    fs::remove(state_root());
    EXPECT_TRUE(service_state_dir("host")) << "once removed, it is made anew";
}

TEST_F(StateDirFolders, ServiceStateDirNeedsAnAdministrator) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is the administrator";
    fs::create_directories(root() / "opt");
    ::chmod((root() / "opt").c_str(), 0555);
    // The folder opt is now readable but not writable, so Corvane cannot be made inside it. Root
    // ignores these mode bits, hence the skip.
    const auto state = service_state_dir("host");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(),
              "could not create " + state_root().string() +
                  ": this needs root (the Corvane host is installed as a service, and its state is "
                  "not a user's)");
}

TEST_F(StateDirFolders, SharedFolderIsOpenToUsersForDroppingFiles) {
    const auto folder = root() / "opt/Corvane/update";
    if (::geteuid() == 0) {
        ASSERT_TRUE(create_shared_folder(folder));
        // The leading 1 is the sticky bit: everyone may add files, but an ordinary user cannot
        // delete or rename those of others.
        EXPECT_EQ(look(folder).st_mode & 07777, 01777u);
        EXPECT_EQ(look(folder).st_uid, 0u);
    } else {
        EXPECT_EQ(create_shared_folder(folder).error().message(), "could not set who may use " + folder.string());
    }
    const auto link = temp() / "link";
    // The link is made before its target exists, which the system allows. By the time of the call
    // it leads to a real folder, and it must be refused all the same, for root and for other
    // users.
    fs::create_directory_symlink(temp() / "appdata", link);
    fs::create_directories(temp() / "appdata");
    EXPECT_EQ(create_shared_folder(link).error().message(), "could not set who may use " + link.string());
}

TEST_F(StateDirFolders, SmallPathHelpers) {
    EXPECT_EQ(join_path("/a/b", "host.log"), fs::path("/a/b/host.log"));
    EXPECT_EQ(product_host_folder("/w/appdata"), fs::path("/w/appdata/Corvane/host"));

    EXPECT_EQ(folder_if_identity(std::nullopt), std::nullopt);
    EXPECT_EQ(folder_if_identity(temp()), std::nullopt);
    std::ofstream(temp() / "identity.bin") << "x";
    EXPECT_EQ(folder_if_identity(temp()), temp());

    const StateDir state{temp(), false};
    EXPECT_EQ(paired_file_modified(state), std::nullopt);
    std::ofstream(temp() / "paired.json") << "[]";
    const auto time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(temp() / "paired.json", time);
    const auto first = paired_file_modified(state);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->written, time);
    EXPECT_EQ(first->size, 2u);
    EXPECT_EQ(first->digest, bytes_digest("[]"));
    EXPECT_EQ(paired_file_modified(state), first);

    // Another text of the same size under the same time is another stamp.
    std::ofstream(temp() / "paired.json") << "{}";
    // Writing moved the time on, so it is put back. Both texts are 2 bytes long, which leaves the
    // digest as the only part that can differ.
    fs::last_write_time(temp() / "paired.json", time);
    const auto second = paired_file_modified(state);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->written, time);
    EXPECT_NE(second, first);
}

TEST(StateDirStamps, TheDigestIsFnv1aOfTheBytes) {
    // FNV-1a 64 of the empty text, of "a" and of "foobar", as its authors publish them.
    EXPECT_EQ(bytes_digest(""), 0xcbf29ce484222325u);
    // A single byte pins the order of a round: FNV-1a xors the byte in before it multiplies, and
    // the other order gives another number.
    EXPECT_EQ(bytes_digest("a"), 0xaf63dc4c8601ec8cu);
    EXPECT_EQ(bytes_digest("foobar"), 0x85944171f73967e8u);
}

}  // namespace
}  // namespace corvane::host
