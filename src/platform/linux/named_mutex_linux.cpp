#include "corvane/platform/named_mutex.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/local_pipe.hpp"

namespace corvane::platform {

Result<std::optional<NamedMutex>> NamedMutex::create(std::string_view name) {
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return fail("{} cannot name a mutex", name);
    }
    // The user's pipe folder is the user's runtime folder: private to the user, and gone with
    // the user's last session where the system keeps one per session.
    auto beside = local_pipe_path(PipeAddress{.name = std::string(name), .scope = PipeScope::User});
    if (!beside) return std::unexpected(std::move(beside.error()));
    const auto folder = beside->parent_path();
    if (auto made = create_private_folders(folder); !made) {
        return fail(Error(made.error()).context(fmt::format("could not create {}", folder.string())));
    }
    auto lock = FileLock::try_lock(folder / fmt::format("{}.mutex", name));
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) return std::optional<NamedMutex>();
    return std::optional<NamedMutex>(NamedMutex(std::move(**lock)));
}

void remove_unheld_named_mutexes() {
    const auto folder = user_pipe_folder();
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
