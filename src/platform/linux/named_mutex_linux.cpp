#include "corvane/platform/named_mutex.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/local_pipe.hpp"

namespace corvane::platform {

namespace {

// The folder of the scope's pipes: the user's runtime folder, private to the user and gone with
// the user's last session where the system keeps one per session; or the machine's, root's.
Result<std::filesystem::path> mutex_folder(MutexScope scope) {
    return scope == MutexScope::Machine ? machine_pipe_folder() : user_pipe_folder();
}

Status create_mutex_folder(const std::filesystem::path& folder, MutexScope scope) {
    auto made = scope == MutexScope::Machine ? create_system_folder(folder) : create_private_folders(folder);
    if (!made) return fail(Error(made.error()).context(fmt::format("could not create {}", folder.string())));
    return {};
}

}  // namespace

Result<std::optional<NamedMutex>> NamedMutex::create(std::string_view name, MutexScope scope) {
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return fail("{} cannot name a mutex", name);
    }
    auto folder = mutex_folder(scope);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (auto made = create_mutex_folder(*folder, scope); !made) return std::unexpected(std::move(made.error()));
    auto file = *folder / fmt::format("{}.mutex", name);
    auto lock = FileLock::try_lock(file);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) return std::optional<NamedMutex>();
    return std::optional<NamedMutex>(NamedMutex(std::move(**lock), std::move(file)));
}

void remove_unheld_named_mutexes(MutexScope scope) {
    const auto folder = mutex_folder(scope);
    if (!folder) return;
    std::error_code code;
    for (std::filesystem::directory_iterator entries(*folder, code), end; !code && entries != end; entries.increment(code)) {
        std::error_code ignored;
        if (entries->path().extension() != ".mutex" || !entries->is_regular_file(ignored) || entries->is_symlink(ignored)) {
            continue;
        }
        // Removed while this process holds it: a holder that comes now finds it taken, and the
        // next one makes the file anew.
        auto lock = FileLock::try_lock(entries->path());
        if (lock && *lock) std::filesystem::remove(entries->path(), ignored);
    }
}

}  // namespace corvane::platform
