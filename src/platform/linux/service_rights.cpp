/*
 * Asks access() whether a folder can be written and sorts a failure: refusals and read-only mounts
 * become AccessDenied, every other errno becomes Other.
 */
#include "linux/service_rights.hpp"

#include <cerrno>

#include <unistd.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

ServiceResult<void> may_change(const std::filesystem::path& folder) {
    if (::access(folder.c_str(), W_OK) == 0) return {};
    // Kept at once, since later calls may overwrite errno.
    const int error = errno;
    const auto reason = system_error(std::error_code(error, std::system_category()));
    if (error == EACCES || error == EPERM || error == EROFS) return service_failure(ServiceFault::AccessDenied, reason);
    return service_failure(ServiceFault::Other, reason);
}

}  // namespace corvane::platform
