#pragma once

#include <optional>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/file_lock.hpp"

// A name that one process of a user's session holds at a time, as a Windows named mutex in the
// session's "Local\" space. Linux: a locked file ("<name>.mutex") in the user's runtime folder
// (the folder of the user's local pipes), so the hold ends with the holder, however it ends.
namespace corvane::platform {

class NamedMutex {
public:
    // None when another process holds the name. Fails when the name has a '/' or NUL, or the
    // runtime folder or its file cannot be made.
    static Result<std::optional<NamedMutex>> create(std::string_view name);

private:
    explicit NamedMutex(FileLock lock) : lock_(std::move(lock)) {}

    FileLock lock_;
};

// Removes the files of this user's names that no process holds: what a holder that was ended by
// force left behind (Windows keeps nothing of a mutex its last holder let go of). A name that is
// held stays as it is.
void remove_unheld_named_mutexes();

}  // namespace corvane::platform
