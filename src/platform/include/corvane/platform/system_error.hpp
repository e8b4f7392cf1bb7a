#pragma once

#include <system_error>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// An operating-system failure as an error: the system's description and its code, such as
// "No such file or directory (os error 2)".
Error system_error(std::error_code code);

// The calling thread's last system error (errno on Linux, GetLastError on Windows).
Error last_system_error();

}  // namespace corvane::platform
