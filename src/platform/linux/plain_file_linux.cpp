/*
 * Wraps a file descriptor in a move-only owner and builds on it the opening, reading, creating,
 * syncing and removing of files. Failures come back as values carrying the system error, captured
 * before a destructor's close can change errno. Checks on an opened file use its descriptor and
 * not its path, so they hold for the very file that is then read or written. Removal works
 * downwards from open folder descriptors, so a link put in a folder's place is unlinked and not
 * entered.
 */
#include "corvane/platform/plain_file.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"
#include "linux/owned_descriptor.hpp"
#include "linux/user_account.hpp"

namespace corvane::platform {

// A descriptor of -1 means the object owns nothing; the moved-from object is left so, and its
// destructor then closes nothing.
OpenFile::OpenFile(OpenFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (descriptor_ != -1) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (descriptor_ != -1) ::close(descriptor_);
}

// May return fewer bytes than the buffer holds; zero for a non-empty buffer means end of file. A
// signal's interruption is retried and not reported.
Result<std::size_t> OpenFile::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        const auto got = ::read(descriptor_, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(last_system_error());
    }
}

// One write may take only part of the bytes, so the span moves forward by what was taken: of 10
// bytes with 4 written, the next call gets the last 6. On failure, a part may already be in the
// file.
Status OpenFile::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error());
        }
        if (written == 0) return fail("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Status OpenFile::rewind() {
    if (::lseek(descriptor_, 0, SEEK_SET) == -1) return fail(last_system_error());
    return {};
}

Status OpenFile::sync() {
    if (::fsync(descriptor_) == -1) return fail(last_system_error());
    return {};
}

// Reports a close error, which the destructor cannot. The descriptor is given up before the call,
// so the destructor does not close the number a second time even after a failure; a repeated call
// succeeds and does nothing.
Status OpenFile::close() {
    const int descriptor = std::exchange(descriptor_, -1);
    if (descriptor == -1) return {};
    if (::close(descriptor) == -1) return fail(last_system_error());
    return {};
}

namespace {

EntryFacts facts_of(const struct stat& facts) {
    return EntryFacts{S_ISREG(facts.st_mode), facts.st_uid, static_cast<std::uint64_t>(facts.st_size)};
}

}  // namespace

Result<EntryFacts> OpenFile::facts() const {
    struct stat facts {};
    if (::fstat(descriptor_, &facts) == -1) return fail(last_system_error());
    return facts_of(facts);
}

// Uses lstat: a link is described as itself, so it does not count as a regular file even when it
// points to one.
Result<EntryFacts> entry_facts(const std::filesystem::path& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) == -1) return fail(last_system_error());
    return facts_of(facts);
}

// An owner with no account found, such as a removed user, is named by number: "1001" for uid 1001.
Result<EntryOwner> entry_owner(const std::filesystem::path& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) == -1) return fail(last_system_error());
    auto account = find_user_account(facts.st_uid);
    return EntryOwner{facts.st_uid, account ? account->name : std::to_string(facts.st_uid)};
}

// The flag in the failure tells a wrong kind of entry (true) from a system error (false).
// O_NOFOLLOW refuses a link only as the last part of the path, with ELOOP; links in the folders
// above are still followed.
std::expected<OpenFile, PlainFileFailure> open_plain_file(const std::filesystem::path& path) {
    const auto not_plain = [] { return std::unexpected(PlainFileFailure{true, Error("not a plain file")}); };
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open until a writer comes.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1) {
        if (errno == ELOOP) return not_plain();
        return std::unexpected(PlainFileFailure{false, last_system_error()});
    }
    // Owns the descriptor from here, so the early returns below close it.
    OpenFile file(descriptor);
    struct stat facts{};
    if (::fstat(descriptor, &facts) == -1) return std::unexpected(PlainFileFailure{false, last_system_error()});
    if (!S_ISREG(facts.st_mode)) return not_plain();
    // O_NONBLOCK was needed only for the open; the caller gets a descriptor in the ordinary
    // blocking mode.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return std::unexpected(PlainFileFailure{false, last_system_error()});
    }
    return file;
}

// An absent file gives an empty optional, while an empty file gives an empty string. Something
// there that is not a plain file is an error.
Result<std::optional<std::string>> read_plain_file(const std::filesystem::path& path, std::size_t most) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) == -1) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(last_system_error());
    }
    auto file = open_plain_file(path);
    if (!file) return fail(std::move(file.error().error));
    std::string bytes;
    // Reading goes up to one byte past `most`, which is how a file that is too large is noticed
    // without trusting its stated size. With `most` 10, a 10-byte file leaves room for 1 more, the
    // next read gives 0 and the bytes are returned; an 11th byte ends the loop and fails.
    std::vector<std::uint8_t> buffer(std::min<std::size_t>(most + 1, 65536));
    while (bytes.size() <= most) {
        const auto room = std::min(buffer.size(), most + 1 - bytes.size());
        auto got = file->read_some(std::span(buffer).first(room));
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) return std::optional<std::string>(std::move(bytes));
        bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return fail("it is larger than {} bytes", most);
}

// Unlike open_plain_file, follows links and accepts other kinds of entry.
Result<OpenFile> open_file(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor == -1) return fail(last_system_error());
    return OpenFile(descriptor);
}

// Empties an existing file, but fails if the path's last part is a link. The mode becomes 0755 for
// an executable and 0600 otherwise.
Result<OpenFile> create_file_for_writing(const std::filesystem::path& path, bool executable) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0600);
    if (descriptor == -1) return fail(last_system_error());
    OpenFile file(descriptor);
    // An existing file keeps its mode through O_TRUNC: set the one asked for.
    if (::fchmod(descriptor, executable ? 0755 : 0600) == -1) return fail(last_system_error());
    return file;
}

// O_EXCL makes this fail when the name exists, even as a dangling link.
Result<OpenFile> create_new_file(const std::filesystem::path& path, std::filesystem::perms mode) {
    const auto bits = static_cast<mode_t>(mode) & 07777;
    // Created with the owner's bits only, then given the full mode by fchmod, which the umask does
    // not reduce. For 0644 the file starts as at most 0600, so group and others have no access
    // before the mode is set.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits & 0700);
    if (descriptor == -1) return fail(last_system_error());
    OpenFile file(descriptor);
    if (::fchmod(descriptor, bits) == -1) return fail(last_system_error());
    return file;
}

// Makes changes to the folder's entries, such as a new or renamed file, durable; syncing the file
// alone does not promise that. An empty path, as parent_path() gives for a bare file name, means
// the current folder.
Status sync_folder(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor == -1) return fail(last_system_error());
    const OwnedDescriptor held(descriptor);
    if (::fsync(descriptor) == -1) return fail(last_system_error());
    return {};
}

namespace {

constexpr int kMostRemovedDepth = 64;
constexpr std::size_t kMostRemovedEntries = 100000;

// The names in an open folder, read through a duplicate so the caller keeps its descriptor.
Result<std::vector<std::string>> folder_names(int folder, std::size_t most) {
    // The duplicate shares its read position with the original, so a later round would start at
    // the end of the listing without the rewind below. closedir closes the duplicate only.
    const int copy = ::dup(folder);
    if (copy == -1) return fail(last_system_error());
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const auto error = last_system_error();
        ::close(copy);
        return fail(error);
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() == most) break;
        names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// Empties the open folder: every entry is unlinked where it is, and a folder is opened below its
// parent's descriptor without following a link, then emptied and removed.
Status empty_folder(int folder, int depth, std::size_t& budget) {
    // Each level keeps a descriptor open and a stack frame in use, so the depth bounds both.
    if (depth > kMostRemovedDepth) return fail("the folders go deeper than {} levels", kMostRemovedDepth);
    // Names are listed afresh each round until none are left, which catches entries added or
    // swapped while the folder was being emptied.
    for (;;) {
        auto names = folder_names(folder, budget);
        if (!names) return fail(std::move(names.error()));
        if (names->empty()) return {};
        for (const auto& name : *names) {
            if (budget == 0) return fail("more than {} entries", kMostRemovedEntries);
            // `budget` is shared by reference across the whole recursion and counts attempts, not
            // distinct entries. A folder that keeps being refilled therefore uses it up and cannot
            // hold the loop forever.
            --budget;
            if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
            // Linux answers EISDIR when asked to unlink a folder; only that leads on to the
            // recursion.
            if (errno != EISDIR) return fail(last_system_error());
            const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner == -1) {
                // Swapped for a link or a file since: the next round unlinks it as what it is now.
                if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
                return fail(last_system_error());
            }
            const OwnedDescriptor held(inner);
            if (auto emptied = empty_folder(inner, depth + 1, budget); !emptied) return emptied;
            // ENOTDIR means the name is no longer a folder; the next round lists it again and
            // unlinks it.
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == -1 && errno != ENOENT && errno != ENOTDIR) {
                // Filled again meanwhile: the next round empties it again.
                if (errno != ENOTEMPTY && errno != EEXIST) return fail(last_system_error());
            }
        }
    }
}

}  // namespace

// Removes a file, a link itself or a whole folder tree; a path that is already absent counts as
// success. A failure part way leaves the entries removed so far gone.
Status remove_unfollowed(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return fail(last_system_error());
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder == -1) {
        if (errno == ENOENT) return {};
        return fail(last_system_error());
    }
    const OwnedDescriptor held(folder);
    std::size_t budget = kMostRemovedEntries;
    if (auto emptied = empty_folder(folder, 1, budget); !emptied) return emptied;
    // The folder is removed by its path, after its contents went through the descriptor. rmdir
    // does not remove a link or a folder that still has entries, so in those cases this reports an
    // error.
    if (::rmdir(path.c_str()) == -1 && errno != ENOENT) return fail(last_system_error());
    return {};
}

}  // namespace corvane::platform
