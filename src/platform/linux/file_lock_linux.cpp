#include "corvane/platform/file_lock.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

constexpr std::intptr_t kNoHandle = -1;

// The lock file, opened for locking; a link in its place is refused, so the lock cannot be
// turned into the creation of a file elsewhere. On a disk that turned read-only, one that is there
// is locked all the same (a lock needs no write).
Result<int> open_lock_file(const std::filesystem::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1 && errno == EROFS) {
        fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // None there: what stops the lock is the disk's refusal to make one.
        if (fd == -1) errno = EROFS;
    }
    if (fd == -1) return fail(last_system_error().context(fmt::format("could not open the lock file {}", lock_file.string())));
    return fd;
}

// flock on the descriptor; false when `wait` is off and another holder has it.
Result<bool> take(int fd, const std::filesystem::path& lock_file, bool wait) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
        if (errno == EINTR) continue;
        if (!wait && errno == EWOULDBLOCK) return false;
        return fail(last_system_error().context(fmt::format("could not lock {}", lock_file.string())));
    }
}

Result<std::optional<int>> lock_file_descriptor(const std::filesystem::path& lock_file, bool wait) {
    auto fd = open_lock_file(lock_file);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto taken = take(*fd, lock_file, wait);
    if (!taken || !*taken) {
        ::close(*fd);
        if (!taken) return std::unexpected(std::move(taken.error()));
        return std::optional<int>();
    }
    return std::optional<int>(*fd);
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

// Closing the only descriptor of the open file releases its flock.
FileLock::~FileLock() {
    if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
}

Result<FileLock> FileLock::lock(const std::filesystem::path& lock_file) {
    auto fd = lock_file_descriptor(lock_file, true);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return FileLock(**fd);
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& lock_file) {
    auto fd = lock_file_descriptor(lock_file, false);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (!*fd) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(**fd));
}

}  // namespace corvane::platform
