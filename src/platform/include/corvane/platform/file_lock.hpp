#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "corvane/base/error.hpp"

// An advisory lock that cooperating processes take on a lock file around a read-change-write of
// a file they share, so that neither writes back a list the other has changed meanwhile. Windows:
// LockFileEx on the lock file; Linux: flock. The lock file is made (for its owner only) when it is
// missing and never removed: removing it would let two processes lock two different files of the
// same name. The lock goes with its object, and with the process.
namespace corvane::platform {

class FileLock {
public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();

    // Waits for as long as another holder keeps the lock.
    static Result<FileLock> lock(const std::filesystem::path& lock_file);
    // None, at once, when another holder has the lock.
    static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& lock_file);

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_;
};

}  // namespace corvane::platform
