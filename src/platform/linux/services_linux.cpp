#include "corvane/platform/services.hpp"

#include "corvane/platform/known_folders.hpp"

namespace corvane::platform {

Result<std::filesystem::path> service_unit_path() {
    auto root = system_root();
    if (!root) return root;
    return *root / "etc/systemd/system/CorvaneHost.service";
}

bool service_installed() {
    const auto unit = service_unit_path();
    if (!unit) return false;
    std::error_code code;
    return std::filesystem::is_regular_file(*unit, code);
}

}  // namespace corvane::platform
