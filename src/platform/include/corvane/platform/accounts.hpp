#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/process.hpp"

namespace corvane::platform {

// Whether this process runs as the system's own account: LocalSystem on Windows, root
// (effective user id 0) on Linux.
bool is_system_account();

// That account's name as people know it: "LocalSystem" on Windows, "root" on Linux.
std::string_view system_account_name();

// Who a process runs as. Windows keeps this in the process's token; Linux in its credentials.
struct ProcessCredentials {
    std::uint32_t user = 0;
    std::vector<std::uint32_t> groups{};  // the primary group first, then the others
    ProcessId process = 0;
};

// This process's own credentials (effective user and groups).
ProcessCredentials own_credentials();

// Whether the credentials are an administrator's: a member of BUILTIN\Administrators on
// Windows; on Linux root, or a member of the "sudo" group, the group Debian's administrators
// are in.
bool is_administrator(const ProcessCredentials& credentials);

// Whether the user is an administrator by the groups the system gives that user.
bool user_is_administrator(std::uint32_t user);

// The login session a process of that user belongs to, when the system can tell: Windows'
// session id; on Linux the session the kernel keeps for it (the audit session,
// /proc/<pid>/sessionid), else the session whose scope logind placed it in. None when the process
// was not started from a login or is no longer that user's. Only what the system keeps is read,
// never what the process says of itself (its environment).
std::optional<std::string> login_session(ProcessId process, std::uint32_t user);

}  // namespace corvane::platform
