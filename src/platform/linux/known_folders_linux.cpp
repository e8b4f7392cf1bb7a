/*
 * Works out where a user's and the system's folders are from environment variables, and makes
 * private temporary folders. The lookups take a Windows-style variable first when it is set, then
 * an XDG one, then a place under the home folder or the system root; they build a path and do not
 * check that it exists. Making a temporary folder goes further: it picks a parent folder, checks
 * its owner and mode, and only then creates a new folder in it. Nothing is cached, so a change of
 * the environment shows at the next call.
 */
#include "corvane/platform/known_folders.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/environment.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/owned_descriptor.hpp"

namespace corvane::platform {

namespace {

// An XDG base folder: its variable when it holds an absolute path (relative ones are to be
// ignored), else the given folder under the home folder.
std::optional<std::filesystem::path> xdg_folder(std::string_view variable, std::string_view under_home) {
    // With XDG_CACHE_HOME unset or "cache" and HOME=/home/u, ".cache" gives /home/u/.cache; a
    // relative HOME gives nothing.
    if (auto value = environment_path(variable); value && value->is_absolute()) return value;
    if (auto home = environment_path("HOME"); home && home->is_absolute()) return *home / under_home;
    return std::nullopt;
}

}  // namespace

// Unlike a relative XDG variable, which is passed over, a relative root is an error: falling back
// to "/" would send the caller to the real system folders.
Result<std::filesystem::path> system_root() {
    const auto root = environment_path("CORVANE_SYSTEM_ROOT");
    if (!root) return std::filesystem::path("/");
    if (!root->is_absolute()) return fail("CORVANE_SYSTEM_ROOT is not an absolute path: {}", root->string());
    return *root;
}

namespace {

// The folder must be relative: joining an absolute path with `/` would drop the root.
Result<std::filesystem::path> under_system_root(std::string_view folder, std::string message) {
    auto root = with_context(system_root(), std::move(message));
    if (!root) return root;
    return *root / folder;
}

// The folder that holds a user's temporary folders: the runtime folder when it exists, else the
// program's folder in the cache folder, made for the user alone.
Result<std::filesystem::path> temporary_folders_home() {
    if (auto runtime = environment_path("XDG_RUNTIME_DIR"); runtime && runtime->is_absolute()) {
        // stat follows a link here, but a runtime folder that is itself a link is refused later,
        // by check_private_home's O_NOFOLLOW.
        struct stat facts {};
        if (::stat(runtime->c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) return *runtime;
    }
    auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
    if (!cache) return fail("none of XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME is set");
    const auto folder = *cache / "corvane";
    if (auto made = create_private_folders(folder); !made) return fail(std::move(made.error()));
    return folder;
}

// Only a real folder of this user that no other user may write to: anyone who may add or rename
// entries in it could put their own files where this user's are looked for.
Status check_private_home(const std::filesystem::path& folder) {
    // Owner and mode are read from the opened folder, not by its path again, so both facts are of
    // the same folder even if the path is changed meanwhile.
    const OwnedDescriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat facts {};
    if (!held.valid() || ::fstat(held.get(), &facts) == -1) return fail(last_system_error());
    if (facts.st_uid != ::geteuid()) return fail("{} is another user's folder", folder.string());
    // Reading by others is allowed: 0755 passes, 0775 fails on the group's write bit.
    if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("other users may write to {}", folder.string());
    return {};
}

}  // namespace

Result<std::filesystem::path> create_private_temporary_folder(std::string_view prefix) {
    auto home = temporary_folders_home();
    if (!home) return fail(std::move(home.error()).context("no folder of this user's own for temporary files"));
    if (auto checked = check_private_home(*home); !checked) return fail(std::move(checked.error()));
    // mkdtemp writes over the six X's in place, so the pattern must be a string of our own, and it
    // holds the new folder's path afterwards. The folder is made with mode 0700.
    std::string pattern = (*home / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(last_system_error().context(fmt::format("could not create a folder in {}", home->string())));
    }
    return std::filesystem::path(pattern);
}

// The Windows-style variables are taken as they are, even when relative; only the XDG and HOME
// fallbacks must be absolute.
Result<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingAppData:
            if (auto value = environment_path("APPDATA")) return *value;
            if (auto value = xdg_folder("XDG_CONFIG_HOME", ".config")) return *value;
            return fail("none of APPDATA, XDG_CONFIG_HOME and HOME is set");
        case KnownFolder::LocalAppData:
            if (auto value = environment_path("LOCALAPPDATA")) return *value;
            if (auto value = xdg_folder("XDG_DATA_HOME", ".local/share")) return *value;
            return fail("none of LOCALAPPDATA, XDG_DATA_HOME and HOME is set");
        case KnownFolder::ProgramData:
            if (auto value = environment_path("ProgramData")) return *value;
            return under_system_root("var/lib", "no folder for data of all users");
        case KnownFolder::ProgramFiles:
            if (auto value = environment_path("ProgramFiles")) return *value;
            return under_system_root("opt", "no folder for programs");
    }
    return fail("unknown folder");
}

// For messages to people: the names must be kept in step with the variables known_folder reads.
std::string_view known_folder_variables(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingAppData: return "APPDATA, XDG_CONFIG_HOME or HOME";
        case KnownFolder::LocalAppData: return "LOCALAPPDATA, XDG_DATA_HOME or HOME";
        case KnownFolder::ProgramData: return "ProgramData or CORVANE_SYSTEM_ROOT";
        case KnownFolder::ProgramFiles: return "ProgramFiles or CORVANE_SYSTEM_ROOT";
    }
    return {};
}

// The reason for a failure is dropped: a bad system root or no usable home both give nullopt.
std::optional<std::filesystem::path> start_menu_programs(bool all_users) {
    if (auto windows = environment_path(all_users ? "ProgramData" : "APPDATA")) {
        return *windows / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    }
    if (all_users) {
        auto root = system_root();
        if (!root) return std::nullopt;
        return *root / "usr/share/applications";
    }
    auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    return *data / "applications";
}

}  // namespace corvane::platform
