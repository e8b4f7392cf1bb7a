#include "corvane/platform/folder_security.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
// Everyone may add files, but only an entry's owner (or root) may rename or remove it: one user
// can neither replace nor take away what another handed over.
constexpr mode_t kDropFolderMode = 01777;
constexpr mode_t kSystemFolderMode = 0755;

// Gives the folder to root with the given mode. Works on an open descriptor that refused to
// follow a link, so a link swapped in at the path cannot redirect the change.
Status give_to_root(const std::filesystem::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return fail(last_system_error());
    struct stat facts {};
    Status status;
    if (::fstat(fd, &facts) == -1) {
        status = fail(last_system_error());
    } else if ((facts.st_uid != 0 || facts.st_gid != 0) && ::fchown(fd, 0, 0) == -1) {
        status = fail(last_system_error());
    } else if (::fchmod(fd, mode) == -1) {
        status = fail(last_system_error());
    }
    ::close(fd);
    return status;
}

}  // namespace

Result<FolderCreation> create_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return FolderCreation::Created;
    if (errno == EEXIST) return FolderCreation::Existed;
    return fail(last_system_error());
}

Status create_private_folders(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST) continue;
        return fail(last_system_error());
    }
    std::error_code code;
    if (!std::filesystem::is_directory(path, code)) {
        return fail(code ? system_error(code) : Error(fmt::format("{} is not a folder", path.string())));
    }
    return {};
}

Result<FolderFacts> inspect_folder(const std::filesystem::path& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) == -1) return fail(last_system_error());
    return FolderFacts{.real_folder = S_ISDIR(facts.st_mode),
                       .system_owned = facts.st_uid == 0,
                       .others_may_write = (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0,
                       .owners_keep_entries = (facts.st_mode & S_ISVTX) != 0,
                       .owner = facts.st_uid};
}

Status lock_down_folder(const std::filesystem::path& path) { return give_to_root(path, kPrivateFolderMode); }

Status open_drop_folder(const std::filesystem::path& path) { return give_to_root(path, kDropFolderMode); }

Status create_system_folder(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), kSystemFolderMode) == 0 || errno == EEXIST) continue;
        return fail(last_system_error());
    }
    return give_to_root(path, kSystemFolderMode);
}

}  // namespace corvane::platform
