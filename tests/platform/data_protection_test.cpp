/*
 * Checks how secret bytes are sealed and opened under a user's key and a machine's key, each a
 * file below a folder that an environment variable names. The fixture points both variables into a
 * temporary folder, so a test's first successful seal makes the key there and later calls in that
 * test use it again. The tests then change the sealed bytes, the key file or its folder and
 * compare the text of the error. Two of them do their work in a child process that has given up
 * root, because they need a second account.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/data_protection.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Serves as the group id as well. What matters to the ownership tests is that it differs from
// root's 0.
constexpr uid_t kNobodyUid = 65534;

// The zero in fourth place would cut the secret short in code that handled it as a C string.
const Bytes kSecret = {0x5a, 0x11, 0xc3, 0x00, 0x7e, 0x99, 0x42, 0x08, 0xfe, 0x10, 0x20, 0x30,
                       0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0,
                       0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A failure is reported here and becomes an empty vector, so the caller's comparison with the
// secret fails too and nothing reads a value that is not there.
Bytes unprotected(const Result<SecretBytes>& result) {
    EXPECT_TRUE(result) << result.error().chain_text();
    if (!result) return {};
    return {result->view().begin(), result->view().end()};
}

// Success gives an empty text, so a test that expects an error fails on the missing words instead
// of asking a good result for its error.
template <class T>
std::string chain(const Result<T>& result) {
    return result ? std::string() : result.error().chain_text();
}

// Keys of both scopes in a temporary folder; the test runs as root, which the machine's key needs.
class DataProtection : public ::testing::Test {
protected:
    // Both variables have to be set before the first call that looks for a key, or that call would
    // use the real folders of the account running the tests.
    DataProtection() {
        env.set("LOCALAPPDATA", (temp.path() / "local").string());
        env.set("ProgramData", (temp.path() / "data").string());
    }

    fs::path user_key() const { return temp.path() / "local/Corvane/keys/user.key"; }
    fs::path machine_key() const { return temp.path() / "data/Corvane/keys/machine.key"; }

    // Runs `body` in a child process as the unprivileged user nobody, whose keys live in a
    // folder of its own; the child's exit code and standard error are the test's.
    template <class Body>
    void as_nobody(Body body) {
        const auto home = temp.path() / "nobody";
        fs::create_directories(home);
        // The child can make its key only if it owns this folder and may pass through the
        // temporary folder above it, hence the new owner and the 0755. A failed ASSERT leaves only
        // this helper, not the test that called it.
        ASSERT_EQ(::chown(home.c_str(), kNobodyUid, kNobodyUid), 0);
        ::chmod(temp.path().c_str(), 0755);
        // The statement runs in a child, so the changed variable and ids never reach the test
        // process. The group goes first, because after setuid the process may no longer change it.
        // Code 99 tells a failed change of account from the body's own 1. The body has to end the
        // process itself: returning from it fails the check.
        EXPECT_EXIT(
            {
                ::setenv("LOCALAPPDATA", home.c_str(), 1);
                if (::setgid(kNobodyUid) != 0 || ::setuid(kNobodyUid) != 0) std::_Exit(99);
                body();
            },
            ::testing::ExitedWithCode(0), "");
    }

    // Declared before env, so the folder exists when the constructor body names it and outlives
    // env on the way out.
    test::TempFolder temp;
    test::ScopedEnvironment env;
};

TEST_F(DataProtection, SealsAndOpensForEachScope) {
    for (const auto scope : {ProtectionScope::User, ProtectionScope::Machine}) {
        const auto sealed = protect_data(kSecret, scope);
        ASSERT_TRUE(sealed) << chain(sealed);
        // For this 32-byte secret the sum is 78, so sealing adds 46 bytes. It is an ASSERT because
        // the next check reads the first six bytes.
        ASSERT_EQ(sealed->size(), 4u + 1 + 1 + 24 + 16 + kSecret.size());
        EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + 6),
                  (Bytes{'C', 'V', 'D', 'P', 1, static_cast<std::uint8_t>(scope)}));
        // Searching for the first eight bytes alone also catches output that leaves just the start
        // of the secret readable.
        EXPECT_FALSE(contains(*sealed, Bytes(kSecret.begin(), kSecret.begin() + 8)));
        EXPECT_EQ(unprotected(unprotect_data(*sealed, scope)), kSecret);
    }
}

TEST_F(DataProtection, SealsTheSameBytesDifferentlyEachTime) {
    // Equal results would mean that the output depends on nothing but the key and the secret, and
    // would show an onlooker that two secrets are the same.
    EXPECT_NE(protect_data(kSecret, ProtectionScope::User).value(), protect_data(kSecret, ProtectionScope::User).value());
}

TEST_F(DataProtection, MakesEachKeyForItsOwnerOnly) {
    ASSERT_TRUE(protect_data(kSecret, ProtectionScope::User));
    ASSERT_TRUE(protect_data(kSecret, ProtectionScope::Machine));
    for (const auto& key : {user_key(), machine_key()}) {
        // lstat does not follow links, so a symbolic link in the key's place would fail the check
        // for a regular file.
        struct stat facts {};
        ASSERT_EQ(::lstat(key.c_str(), &facts), 0) << key;
        EXPECT_TRUE(S_ISREG(facts.st_mode));
        EXPECT_EQ(facts.st_mode & 0777, 0600u);
        EXPECT_EQ(facts.st_size, 32);
        ASSERT_EQ(::lstat(key.parent_path().c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0700u);
    }
}

TEST_F(DataProtection, RefusesWhatWasNotSealedForThisScopeWithThisKey) {
    const auto sealed = protect_data(kSecret, ProtectionScope::User).value();
    struct Case {
        const char* what;
        Bytes bytes;
        ProtectionScope scope;
        const char* reason;
    };
    // A missing last byte gives the same reason as a wrong key, while a bad start or scope is
    // named for what it is.
    std::vector<Case> cases = {
        {"nothing", {}, ProtectionScope::User, "these are not protected data"},
        {"the secret in the clear", kSecret, ProtectionScope::User, "these are not protected data"},
        {"cut short", Bytes(sealed.begin(), sealed.end() - 1), ProtectionScope::User, "with another key"},
        {"the other scope", sealed, ProtectionScope::Machine, "protected for a user, not for the machine"},
    };
    Bytes newer = sealed;
    // Byte 4 is the format number, right after the four letters.
    newer[4] = 2;
    cases.push_back({"a newer format", newer, ProtectionScope::User, "unknown format (2)"});
    // Byte 6 is the first after the header, 30 is 6 + 24, 46 is 30 + 16 and the last is 77, so
    // each stretch of the sealed data has a bit changed.
    for (std::size_t at : {6u, 30u, 46u, static_cast<unsigned>(sealed.size() - 1)}) {
        Bytes flipped = sealed;
        flipped[at] ^= 0x01;
        cases.push_back({"one bit changed", flipped, ProtectionScope::User, "with another key than this user's"});
    }
    for (const auto& c : cases) {
        const auto opened = unprotect_data(c.bytes, c.scope);
        ASSERT_FALSE(opened) << c.what;
        // The error names what failed here: the scope's key.
        const std::string key = c.scope == ProtectionScope::Machine ? "the machine's" : "this user's";
        EXPECT_EQ(opened.error().message(), "data protection with " + key + " key failed") << c.what;
        EXPECT_THAT(chain(opened), HasSubstr(c.reason)) << c.what;
    }
}

TEST_F(DataProtection, AnotherUsersKeyCannotOpenIt) {
    const auto sealed = protect_data(kSecret, ProtectionScope::User).value();
    // Another folder means another key, which plays the part of a second user without a change of
    // account.
    env.set("LOCALAPPDATA", (temp.path() / "another").string());
    EXPECT_THAT(chain(unprotect_data(sealed, ProtectionScope::User)), HasSubstr("with another key"));
}

// Each step undoes the fault before it, so that every refusal has a single cause.
TEST_F(DataProtection, RefusesAKeyOthersCouldReadOrSwap) {
    ASSERT_TRUE(protect_data(kSecret, ProtectionScope::User));
    ::chmod(user_key().c_str(), 0644);
    EXPECT_THAT(chain(protect_data(kSecret, ProtectionScope::User)), HasSubstr("is not this user's key alone"));

    ::chmod(user_key().c_str(), 0600);
    ASSERT_EQ(::chown(user_key().c_str(), kNobodyUid, kNobodyUid), 0);
    EXPECT_THAT(chain(protect_data(kSecret, ProtectionScope::User)), HasSubstr("is not this user's key alone"));

    fs::remove(user_key());
    const auto elsewhere = temp.path() / "elsewhere.key";
    // The link's target is itself 32 bytes long, root's own and closed to others, so only the link
    // can be the reason for the refusal.
    std::ofstream(elsewhere) << std::string(32, 'k');
    ::chmod(elsewhere.c_str(), 0600);
    fs::create_symlink(elsewhere, user_key());
    EXPECT_THAT(chain(protect_data(kSecret, ProtectionScope::User)), HasSubstr("could not read"));

    fs::remove(user_key());
    std::ofstream(user_key()) << "short";
    ::chmod(user_key().c_str(), 0600);
    EXPECT_THAT(chain(protect_data(kSecret, ProtectionScope::User)), HasSubstr("does not hold a key"));

    fs::remove(user_key());
    ASSERT_EQ(::chown(user_key().parent_path().c_str(), kNobodyUid, kNobodyUid), 0);
    EXPECT_THAT(chain(protect_data(kSecret, ProtectionScope::User)), HasSubstr("is not a folder of this user's own"));
}

TEST_F(DataProtection, ClosesAKeyFolderOfItsOwnToOthers) {
    fs::create_directories(user_key().parent_path());
    ::chmod(user_key().parent_path().c_str(), 0755);
    // A loose mode on a folder the user owns is put right, whereas a folder owned by someone else
    // is refused.
    ASSERT_TRUE(protect_data(kSecret, ProtectionScope::User));
    struct stat facts {};
    ASSERT_EQ(::lstat(user_key().parent_path().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
}

TEST_F(DataProtection, AnotherAccountCannotOpenWhatRootSealed) {
    // Both are sealed while the process is still root; the child only inherits the bytes.
    const auto for_user = protect_data(kSecret, ProtectionScope::User).value();
    const auto for_machine = protect_data(kSecret, ProtectionScope::Machine).value();
    as_nobody([&] {
        const auto user = unprotect_data(for_user, ProtectionScope::User);
        const auto machine = unprotect_data(for_machine, ProtectionScope::Machine);
        const auto seal = protect_data(kSecret, ProtectionScope::Machine);
        const bool refused = !user && chain(user).find("with another key than this user's") != std::string::npos &&
                             !machine && !seal &&
                             chain(seal).find("only the system account may use the machine's key") != std::string::npos;
        // The parent sees just the exit code and standard error, so the child prints all three
        // errors to show which one was not as expected.
        if (!refused) std::fprintf(stderr, "%s | %s | %s\n", chain(user).c_str(), chain(machine).c_str(), chain(seal).c_str());
        std::_Exit(refused ? 0 : 1);
    });
}

TEST_F(DataProtection, AnotherAccountHasAKeyOfItsOwn) {
    as_nobody([] {
        const auto sealed = protect_data(kSecret, ProtectionScope::User);
        const bool ok = sealed && unprotect_data(*sealed, ProtectionScope::User);
        if (!ok) std::fprintf(stderr, "%s\n", chain(sealed).c_str());
        std::_Exit(ok ? 0 : 1);
    });
}

}  // namespace
}  // namespace corvane::platform
