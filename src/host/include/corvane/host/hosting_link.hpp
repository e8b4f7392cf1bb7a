#pragma once

#include "corvane/hosting/hosting_services.hpp"

namespace corvane::host {

// The hosting controller's reach into the host: this PC's control pipes with their owner
// checks, the user's host folder, the service's install and the system's elevator.
hosting::HostingServices hosting_services();

}  // namespace corvane::host
