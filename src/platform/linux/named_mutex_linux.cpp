#include "corvane/platform/named_mutex.hpp"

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

}  // namespace corvane::platform
