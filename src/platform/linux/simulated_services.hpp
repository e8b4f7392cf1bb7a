#pragma once

#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/service_manager.hpp"

// The simulated service manager's side in the service's own process.
namespace corvane::platform {

// The variable the simulated manager sets, to the service's name, in a service it starts: how
// that process knows the manager started it.
inline constexpr std::string_view kSimulatedServiceVariable = "CORVANE_SIMULATED_SERVICE";

// Whether CORVANE_SERVICE_MANAGER picks the simulated manager.
bool simulated_services_chosen();

// Keeps the status the service reports for the manager's callers; only the process the
// manager started for the service may report it.
Status report_simulated_status(std::string_view name, const ServiceStatusReport& report);

}  // namespace corvane::platform
