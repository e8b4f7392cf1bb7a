#pragma once

namespace corvane::platform {

// Whether this process runs as the system's own account: LocalSystem on Windows, root
// (effective user id 0) on Linux.
bool is_system_account();

}  // namespace corvane::platform
