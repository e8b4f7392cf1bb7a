#pragma once

#include <filesystem>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// Whether the host's system service (CorvaneHost) is installed. Windows: the service can be
// opened for a status query. Linux: its systemd unit file
// <system root>/etc/systemd/system/CorvaneHost.service exists, which is where installing the
// service puts it. Any failure to tell answers false.
bool service_installed();

// The Linux unit file of the host's service.
Result<std::filesystem::path> service_unit_path();

}  // namespace corvane::platform
