/*
 * Seals bytes with libsodium's secretbox under a key kept in a file, one key for the machine and
 * one for each user, and opens them again. Both public functions get the key through load_key,
 * which checks the folder, reads the file and makes the key on first use. The output is a header
 * followed by the box, and the header's format and scope bytes are checked before a key is
 * touched. Sealing and opening must name the same scope. Failures come back as errors that say
 * which scope's key was meant.
 */
#include "corvane/platform/data_protection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/base/sodium.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'C', 'V', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
// Four magic bytes, a version byte, a scope byte and the 24-byte nonce make 30 bytes; the box
// starts right after them.
constexpr std::size_t kHeaderSize = kMagic.size() + 2 + crypto_secretbox_NONCEBYTES;
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr mode_t kOthersBits = 077;

// These sizes are part of the stored format: with others, key files and data already written could
// no longer be read.
static_assert(kKeySize == 32 && crypto_secretbox_NONCEBYTES == 24 && crypto_secretbox_MACBYTES == 16);

using Key = Secret<kKeySize>;

std::string_view scope_name(ProtectionScope scope) {
    return scope == ProtectionScope::Machine ? "the machine's" : "this user's";
}

// Names what failed here: the sealing with the scope's key file, not a system service.
Error protection_failed(Error reason, ProtectionScope scope) {
    return std::move(reason).context(fmt::format("data protection with {} key failed", scope_name(scope)));
}

// Who must own the key and its folder: root for the machine, this user for the user.
uid_t key_owner(ProtectionScope scope) { return scope == ProtectionScope::Machine ? 0 : ::geteuid(); }

KnownFolder key_base(ProtectionScope scope) {
    return scope == ProtectionScope::Machine ? KnownFolder::ProgramData : KnownFolder::LocalAppData;
}

Result<std::filesystem::path> key_folder(ProtectionScope scope) {
    const auto base = known_folder(key_base(scope));
    if (!base) return fail(Error(base.error()).context("no folder for the data protection key"));
    return *base / "Corvane" / "keys";
}

// The key folder, made when missing: a real folder of the key's owner that no one else may use.
Status prepare_key_folder(const std::filesystem::path& folder, ProtectionScope scope) {
    // Refused before anything is created, so a process that is not root leaves no folder behind in
    // the machine's place.
    if (scope == ProtectionScope::Machine && ::geteuid() != 0) {
        return fail("only the system account may use the machine's key");
    }
    // A home folder that cannot be written to leaves a person stuck unless told what moves it.
    if (auto made = create_private_folders(folder); !made) {
        return fail(Error(made.error()).context(fmt::format("could not create {} (its place comes from {})", folder.string(),
                                                            known_folder_variables(key_base(scope)))));
    }
    struct stat facts {};
    // lstat looks at the entry itself, so a symbolic link in the folder's place fails the S_ISDIR
    // test below instead of being followed.
    if (::lstat(folder.c_str(), &facts) == -1) return fail(last_system_error());
    if (!S_ISDIR(facts.st_mode) || facts.st_uid != key_owner(scope)) {
        const auto owner = scope == ProtectionScope::Machine ? "root's" : "this user's";
        return fail("{} is not a folder of {} own", folder.string(), owner);
    }
    // A folder open to others is closed rather than refused: mode 0755 has 055 left under the mask
    // and becomes 0700. A key file in the same state is refused by read_key, since others may
    // already have read it.
    if ((facts.st_mode & kOthersBits) != 0 && ::chmod(folder.c_str(), 0700) == -1) {
        return fail(last_system_error().context(fmt::format("could not close {} to others", folder.string())));
    }
    return {};
}

enum class KeyRead { Read, Missing };

// Reads the key file, which must be a regular file of the key's owner, closed to everyone else,
// holding exactly one key. A link is not followed.
Result<KeyRead> read_key(const std::filesystem::path& path, ProtectionScope scope, Key& key) {
    // With O_NOFOLLOW a link at this path makes open fail with an errno other than ENOENT, so it
    // counts as an error and not as a missing key that load_key would replace.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENOENT) return KeyRead::Missing;
        return fail(last_system_error().context(fmt::format("could not read {}", path.string())));
    }
    struct stat facts {};
    Status status;
    // The checks use the open descriptor, so they hold for the very file that is read even if the
    // path is given to another meanwhile. Each outcome goes into status so that the descriptor is
    // closed on every path.
    if (::fstat(fd, &facts) == -1) {
        status = fail(last_system_error());
    } else if (!S_ISREG(facts.st_mode) || facts.st_uid != key_owner(scope) || (facts.st_mode & kOthersBits) != 0) {
        status = fail("{} is not {} key alone", path.string(), scope_name(scope));
    } else if (facts.st_size != static_cast<off_t>(kKeySize) ||
               ::read(fd, key.writable().data(), kKeySize) != static_cast<ssize_t>(kKeySize)) {
        status = fail("{} does not hold a key", path.string());
    }
    ::close(fd);
    if (!status) return fail(std::move(status.error()));
    return KeyRead::Read;
}

// The scope's key, made on first use. Two processes that make it at once end up with the same
// one: only the first file is linked in.
Status load_key(ProtectionScope scope, Key& key) {
    auto folder = key_folder(scope);
    if (!folder) return fail(std::move(folder.error()));
    if (auto prepared = prepare_key_folder(*folder, scope); !prepared) return prepared;
    const auto path = *folder / (scope == ProtectionScope::Machine ? "machine.key" : "user.key");
    auto read = read_key(path, scope, key);
    if (!read) return fail(std::move(read.error()));
    if (*read == KeyRead::Read) return {};

    // Only a missing file leads here. A key that is damaged or has the wrong owner has already
    // returned an error, because a new key in its place would make everything sealed before
    // unreadable.
    randombytes_buf(key.writable().data(), kKeySize);
    const auto created = create_file(path, key.view());
    if (!created) return fail(Error(created.error()).context(fmt::format("could not write {}", path.string())));
    if (*created == Creation::Created) return {};
    // Another process made the file first. Its key overwrites the random one drawn above, which
    // must not be used because it was never stored.
    read = read_key(path, scope, key);
    if (!read) return fail(std::move(read.error()));
    if (*read == KeyRead::Missing) return fail("{} went away while it was made", path.string());
    return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> bytes, ProtectionScope scope) {
    ensure_sodium();
    Key key;
    if (auto loaded = load_key(scope, key); !loaded) return fail(protection_failed(std::move(loaded.error()), scope));

    // Ten bytes of input give 30 + 16 + 10 = 56 bytes; empty input gives 46, the least that
    // unprotect_data accepts.
    std::vector<std::uint8_t> sealed(kHeaderSize + crypto_secretbox_MACBYTES + bytes.size());
    std::ranges::copy(kMagic, sealed.begin());
    sealed[4] = kVersion;
    sealed[5] = static_cast<std::uint8_t>(scope);
    std::uint8_t* nonce = sealed.data() + kMagic.size() + 2;
    // A nonce must not repeat under one key. 24 random bytes are long enough for that without a
    // counter, and sealing the same bytes twice gives different results.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + kHeaderSize, bytes.data(), bytes.size(), nonce, key.data());
    return sealed;
}

Result<SecretBytes> unprotect_data(std::span<const std::uint8_t> protected_bytes, ProtectionScope scope) {
    ensure_sodium();
    // The form, version and scope are checked before load_key, which would otherwise make a key
    // file for data that cannot be opened anyway.
    if (protected_bytes.size() < kHeaderSize + crypto_secretbox_MACBYTES ||
        !std::equal(kMagic.begin(), kMagic.end(), protected_bytes.begin())) {
        return fail(protection_failed(Error("these are not protected data"), scope));
    }
    if (protected_bytes[4] != kVersion) {
        return fail(protection_failed(Error(fmt::format("the data are of an unknown format ({})", protected_bytes[4])), scope));
    }
    const auto sealed_scope = protected_bytes[5];
    if (sealed_scope != static_cast<std::uint8_t>(scope)) {
        const auto text = sealed_scope == static_cast<std::uint8_t>(ProtectionScope::Machine)
                              ? "the data were protected for the machine, not for a user"
                              : "the data were protected for a user, not for the machine";
        return fail(protection_failed(Error(text), scope));
    }
    Key key;
    if (auto loaded = load_key(scope, key); !loaded) return fail(protection_failed(std::move(loaded.error()), scope));

    const auto box = protected_bytes.subspan(kHeaderSize);
    // The size check above leaves at least 16 bytes in the box, so this subtraction cannot wrap
    // round.
    auto bytes = SecretBytes::zeroed(box.size() - crypto_secretbox_MACBYTES);
    const std::uint8_t* nonce = protected_bytes.data() + kMagic.size() + 2;
    // The authentication tag is checked before anything is decrypted. A wrong key and altered
    // bytes fail alike, so the message has to name both.
    if (crypto_secretbox_open_easy(bytes.writable().data(), box.data(), box.size(), nonce, key.data()) != 0) {
        return fail(protection_failed(Error(fmt::format(
            "the data were protected with another key than {} (another's, or damaged)", scope_name(scope))), scope));
    }
    return bytes;
}

}  // namespace corvane::platform
