/*
 * Compares the effective user id, not the real one, with root's 0.
 */
#include "corvane/platform/accounts.hpp"

#include <unistd.h>

namespace corvane::platform {

bool is_system_account() { return ::geteuid() == 0; }

}  // namespace corvane::platform
