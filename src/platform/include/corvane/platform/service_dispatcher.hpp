#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/service_manager.hpp"

// The service's own side of the service manager: Windows' control dispatcher, control handler
// and status handle. On Linux the manager's stop (systemd's, and the simulated manager's) is
// SIGTERM to the service's process; there are no interrogate or session-change controls, so a
// service looks at the console on its own.
namespace corvane::platform {

// Where a service reports its status. systemd: READY=1 for running and STOPPING=1 for stop
// pending through $NOTIFY_SOCKET (the process's end is its stopped report); the simulated
// manager: the service's record.
class ServiceStatusHandle {
public:
    virtual ~ServiceStatusHandle() = default;
    virtual Status report(const ServiceStatusReport& report) = 0;
};

// A control code in, a result code out (0, or 120 for a control that is not handled).
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// What the dispatcher hands the service's entry.
class ServiceRegistrar {
public:
    virtual ~ServiceRegistrar() = default;
    // Registers the handler; the status handle lives as long as the dispatcher runs.
    virtual Result<ServiceStatusHandle*> register_control_handler(ServiceControlHandler handler) = 0;
};

// Hands this thread to the service manager: runs `service_main` on a thread of its own
// ("corvane-service") while this one delivers the manager's controls to the registered handler,
// and returns when `service_main` has returned, with the last status it reported. Fails when
// the manager did not start this process as the service `name`.
Result<ServiceStatusReport> run_service_dispatcher(std::string_view name,
                                                   const std::function<void(ServiceRegistrar&)>& service_main);

}  // namespace corvane::platform
