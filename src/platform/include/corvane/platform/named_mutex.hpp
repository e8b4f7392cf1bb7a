#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/file_lock.hpp"

// A name that one process holds at a time, as a Windows named mutex: in the session's "Local\"
// space (User), or in the "Global\" space of the whole machine (Machine). Linux: a locked file
// ("<name>.mutex") in the folder of the scope's local pipes: the user's runtime folder, or the
// machine's (<system root>/run/corvane), which only root may change. Both are runtime folders,
// so a name can be held while the disk is full or read-only, and the hold ends with the holder,
// however it ends.
namespace corvane::platform {

enum class MutexScope { User, Machine };

class NamedMutex {
public:
    // None when another process holds the name. Fails when the name has a '/' or NUL, or the
    // folder or its file cannot be made (a machine name needs root's rights on Linux).
    static Result<std::optional<NamedMutex>> create(std::string_view name, MutexScope scope = MutexScope::User);

    // Where the name is held (Linux: its file), for messages.
    const std::filesystem::path& where() const { return where_; }

private:
    NamedMutex(FileLock lock, std::filesystem::path where) : lock_(std::move(lock)), where_(std::move(where)) {}

    FileLock lock_;
    std::filesystem::path where_;
};

// Removes the files of the scope's names that no process holds: what a holder that was ended by
// force left behind (Windows keeps nothing of a mutex its last holder let go of). A name that is
// held stays as it is.
void remove_unheld_named_mutexes(MutexScope scope = MutexScope::User);

}  // namespace corvane::platform
