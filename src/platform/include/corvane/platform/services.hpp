#pragma once

#include <filesystem>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// Whether the host's system service (CorvaneHost) is installed. Windows: the service can be
// opened for a status query. Linux: its systemd unit file
// <system root>/etc/systemd/system/CorvaneHost.service exists, which is where installing the
// service puts it. Any failure to tell answers false.
bool service_installed();

// Opens the service manager with the right to create services and closes it again: the test of
// administrator rights before installing something system-wide. Windows: OpenSCManager with
// SC_MANAGER_CREATE_SERVICE. Linux: the folder of the service's unit file must exist and be
// writable by this process. Refused access fails with "this needs administrator rights: open the
// console with "Run as administrator" and try again"; any other failure with "could not reach
// the Windows service manager" over the system's reason.
Status open_service_manager();

// The Linux unit file of the host's service.
Result<std::filesystem::path> service_unit_path();

}  // namespace corvane::platform
