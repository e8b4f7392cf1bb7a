/*
 * Reads the host name from the system and names the platform; no state is kept.
 */
#include "corvane/platform/machine_name.hpp"

#include <unistd.h>

namespace corvane::platform {

std::string machine_name() {
    char name[256] = {};
    // The array starts zeroed and its last byte is withheld from the call, so the name stays
    // null-terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string_view platform_word() { return "linux"; }

}  // namespace corvane::platform
