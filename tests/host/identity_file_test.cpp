/*
 * Checks load_identity on real files: the first call for a folder makes an identity and writes it,
 * protected, to identity.bin, and later calls read it back. The rule behind most of the tests is
 * that a file already in place is left as it is, even if it is damaged or belongs to another user
 * or scope; the call fails and the bytes stay. The keys are found through the environment, so the
 * fixture points it into a temporary folder before anything is loaded. One test switches to
 * another account and needs to run as root.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/data_protection.hpp"
#include "corvane/host/identity_file.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An unprivileged id, used below as both user and group.
constexpr uid_t kNobody = 65534;

// Binary mode keeps the bytes exact for comparing. A file that cannot be opened gives an empty
// string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The needle is built with its length, so zero bytes in the secret are searched for like any
// others.
bool holds(const std::string& file, std::span<const std::uint8_t> bytes) {
    const std::string needle(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return file.find(needle) != std::string::npos;
}

// A user's state folder and a shared one, with the keys of both scopes, in a temporary folder.
class IdentityFile : public ::testing::Test {
protected:
    // Set before any identity is loaded, or the keys of the account running the tests would be
    // used. The folders are made here because load_identity fails on a missing one.
    IdentityFile() {
        env.set("LOCALAPPDATA", (temp.path() / "local").string());
        env.set("ProgramData", (temp.path() / "data").string());
        fs::create_directories(user.path);
        fs::create_directories(shared.path);
    }

    // Has to stay first: the paths below are built from it, and members are initialised in the
    // order they are declared.
    test::TempFolder temp;
    test::ScopedEnvironment env;
    // The flag picks the key: false protects the file for this user, true for the machine.
    StateDir user{temp.path() / "user", false};
    StateDir shared{temp.path() / "shared", true};
    fs::path user_file = user.path / "identity.bin";
};

TEST_F(IdentityFile, MakesAnIdentityOnceAndReadsItBack) {
    for (const auto& folder : {user, shared}) {
        const auto made = load_identity(folder);
        ASSERT_TRUE(made) << made.error().chain_text();
        const auto file = folder.path / "identity.bin";
        ASSERT_TRUE(fs::exists(file));
        struct stat facts {};
        ASSERT_EQ(::stat(file.c_str(), &facts), 0);
        // Only the owner may read and write the file, in the shared folder too.
        EXPECT_EQ(facts.st_mode & 0777, 0600u);

        const auto bytes = contents(file);
        const auto again = load_identity(folder);
        ASSERT_TRUE(again) << again.error().chain_text();
        EXPECT_EQ(again->device_id(), made->device_id());
        EXPECT_TRUE(std::ranges::equal(again->secret(), made->secret()));
        EXPECT_EQ(contents(file), bytes) << "reading never rewrites the file";
    }
}

TEST_F(IdentityFile, NeverHoldsTheSecretInTheClear) {
    const auto identity = load_identity(user).value();
    const auto file = contents(user_file);
    // The whole secret first, then its 25 runs of eight bytes, at offsets 0 to 24, so a secret
    // that is only partly covered is noticed as well.
    EXPECT_FALSE(holds(file, identity.secret()));
    // Nor any eight bytes of it in a row.
    for (std::size_t at = 0; at + 8 <= 32; ++at) EXPECT_FALSE(holds(file, identity.secret().subspan(at, 8))) << at;
}

TEST_F(IdentityFile, EachFolderHasItsOwnIdentity) {
    EXPECT_NE(load_identity(user).value().device_id(), load_identity(shared).value().device_id());
}

struct Damaged {
    const char* what;
    std::string bytes;
};

TEST_F(IdentityFile, NeverReplacesAFileItCannotRead) {
    const std::string expected = user_file.string() + " belongs to another user or is damaged";
    const Damaged cases[] = {
        {"an empty file", ""},
        {"a secret in the clear", std::string(32, '\x42')},
        {"a truncated file", "CVDP\x01\x00" + std::string(20, '\x01')},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before load_identity reads it.
        std::ofstream(user_file, std::ios::binary | std::ios::trunc) << c.bytes;
        const auto loaded = load_identity(user);
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error().message(), expected) << c.what;
        // The message only names the file; what was wrong with it is told by the causes.
        EXPECT_FALSE(loaded.error().causes().empty()) << c.what;
        EXPECT_EQ(contents(user_file), c.bytes) << c.what;
    }
}

// The protection itself opens without error here, so it is the length check after it that fails,
// with a message of its own.
TEST_F(IdentityFile, RefusesAProtectedSecretThatIsNot32Bytes) {
    const std::uint8_t short_secret[31] = {};
    const auto sealed = platform::protect_data(short_secret, platform::ProtectionScope::User).value();
    std::ofstream(user_file, std::ios::binary) << std::string(sealed.begin(), sealed.end());
    const auto loaded = load_identity(user);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), user_file.string() + ": invalid: an identity secret is 32 bytes");
    EXPECT_EQ(contents(user_file), std::string(sealed.begin(), sealed.end()));
}

TEST_F(IdentityFile, RefusesAnotherUsersFile) {
    const auto made = load_identity(user).value();
    const auto bytes = contents(user_file);
    // Acts as a second user: the user's key is found through LOCALAPPDATA, so a new folder there
    // means another key, and the file no longer opens.
    env.set("LOCALAPPDATA", (temp.path() / "another user").string());
    const auto loaded = load_identity(user);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), user_file.string() + " belongs to another user or is damaged");
    EXPECT_EQ(contents(user_file), bytes);
}

TEST_F(IdentityFile, RefusesAFileOfTheOtherScope) {
    ASSERT_TRUE(load_identity(user));
    const auto bytes = contents(user_file);
    // The same path with the other flag, so a file protected for the user is read as one for the
    // machine.
    const StateDir same_folder_shared{user.path, true};
    const auto loaded = load_identity(same_folder_shared);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().chain_text(), HasSubstr("protected for a user, not for the machine"));
    EXPECT_EQ(contents(user_file), bytes);

    ASSERT_TRUE(load_identity(shared));
    const StateDir shared_as_user{shared.path, false};
    EXPECT_THAT(load_identity(shared_as_user).error().chain_text(), HasSubstr("protected for the machine, not for a user"));
}

TEST_F(IdentityFile, RefusesTheFileOfAnotherAccount) {
    // Root's identity, readable by anyone, still cannot be opened by another account.
    ASSERT_TRUE(load_identity(user));
    // The modes set next let the other account reach and read the file, so a refusal comes from
    // the key and not from file permissions.
    const auto bytes = contents(user_file);
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(user.path.c_str(), 0755);
    ::chmod(user_file.c_str(), 0644);
    const auto home = temp.path() / "nobody";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    // The block runs in a child process, so the switch of account does not touch the other tests.
    // The group is changed first, because after setuid the right to change it is gone. Exit code
    // 99 means the switch failed, 1 that the identity was opened, and 0 the expected refusal.
    EXPECT_EXIT(
        {
            ::setenv("LOCALAPPDATA", home.c_str(), 1);
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(99);
            const auto loaded = load_identity(user);
            std::fprintf(stderr, "%s\n", loaded ? "loaded" : loaded.error().message().c_str());
            std::_Exit(loaded ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "belongs to another user or is damaged");
    EXPECT_EQ(contents(user_file), bytes);
}

TEST_F(IdentityFile, AFileThatCannotBeReadIsNotReplaced) {
    // A folder in the file's place cannot be read as a file even by root, whom permission bits
    // would not stop.
    fs::create_directory(user_file);
    const auto loaded = load_identity(user);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "could not read " + user_file.string());
    EXPECT_TRUE(fs::is_directory(user_file));
}

// An identity that could not be stored is not handed out, since the next call would have to make a
// different one.
TEST_F(IdentityFile, ANewIdentityThatCannotBeWrittenIsAnError) {
    const StateDir missing{temp.path() / "no such folder", false};
    const auto loaded = load_identity(missing);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "could not write " + (missing.path / "identity.bin").string());
}

// With all three variables gone there is no place to find the user's key. Protecting comes before
// writing, so the failure leaves no file behind.
TEST_F(IdentityFile, WithoutAKeyNoFileIsWritten) {
    env.set("LOCALAPPDATA", "");
    env.unset("XDG_DATA_HOME");
    env.unset("HOME");
    env.unset("LOCALAPPDATA");
    const auto loaded = load_identity(user);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "data protection with this user's key failed");
    EXPECT_FALSE(fs::exists(user_file));
}

}  // namespace
}  // namespace corvane::host
