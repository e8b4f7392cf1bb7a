#pragma once

#include <sys/types.h>

#include <cstdint>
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

// HOME, USER, LOGNAME, SHELL, a plain PATH, XDG_RUNTIME_DIR (under the system root), DISPLAY when
// given, and CORVANE_SYSTEM_ROOT when this process has it.
std::vector<std::string> user_environment_entries(const UserAccount& account, const std::optional<std::string>& display);

// The child's side of a fork that becomes the user: groups, group, then user. Only system calls.
bool become_user_account(const UserAccount& account);

}  // namespace corvane::platform
