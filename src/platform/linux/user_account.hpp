#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// What starting a program as a user needs to know of that user, read before a fork: between
// fork and exec the child may only make system calls.
struct UserAccount {
    uid_t user = 0;
    gid_t group = 0;
    std::vector<gid_t> groups{};
    std::string name{};
    std::string home{};
    std::string shell{};
};

// Fails with "the user {} is not known here".
Result<UserAccount> find_user_account(std::uint32_t user);

// The user's runtime folder as logind keeps it, <system root>/run/user/<uid>. None when it is no
// folder of that user's own (missing, a link, another's): XDG_RUNTIME_DIR then stays unset, as the
// XDG rules want, and the user's programs use their fallbacks.
std::optional<std::filesystem::path> user_runtime_folder(const UserAccount& account);

// Makes that folder as logind makes it at the user's first sign-in, the user's alone, where the
// system keeps such folders (<system root>/run/user, which only root may change) but has none for
// this user yet. Only a folder made here is given to the user; only root can.
void make_user_runtime_folder(const UserAccount& account);

// HOME, USER, LOGNAME, SHELL, a plain PATH, XDG_RUNTIME_DIR (user_runtime_folder, when there is
// one), DISPLAY when given, and CORVANE_SYSTEM_ROOT when this process has it.
std::vector<std::string> user_environment_entries(const UserAccount& account, const std::optional<std::string>& display);

// The child's side of a fork that becomes the user: groups, group, then user. Only system calls.
bool become_user_account(const UserAccount& account);

}  // namespace corvane::platform
