/*
 * Places the service's unit file below the system root and answers two questions from it: whether
 * its folder can be written, and whether the file is there. Both go through service_unit_path, so
 * a root that cannot be found is an error for the first and "not installed" for the second.
 */
#include "corvane/platform/services.hpp"

#include <cerrno>

#include <unistd.h>

#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

Result<std::filesystem::path> service_unit_path() {
    auto root = system_root();
    if (!root) return root;
    return *root / "etc/systemd/system/CorvaneHost.service";
}

Status open_service_manager() {
    auto unit = service_unit_path();
    if (!unit) return fail(unit.error().context("could not reach the Windows service manager"));
    if (::access(unit->parent_path().c_str(), W_OK) == 0) return {};
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS) {
        return fail("this needs administrator rights: open the console with \"Run as administrator\" and try again");
    }
    return fail(system_error(std::error_code(error, std::system_category())).context("could not reach the Windows service manager"));
}

bool service_installed() {
    const auto unit = service_unit_path();
    if (!unit) return false;
    // Taking an error code keeps the check from throwing; a path that cannot be examined counts as
    // not installed.
    std::error_code code;
    return std::filesystem::is_regular_file(*unit, code);
}

}  // namespace corvane::platform
