#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"

// The system's manager of services, as the operations on the host's service use it: Windows'
// service control manager. Two Linux back ends give it: systemd (a unit file under
// <system root>/etc/systemd/system and systemctl), and a simulated manager kept in files under
// <system root>/var/lib/corvane-services that several processes share, for machines where
// systemd does not run (tests, containers). CORVANE_SERVICE_MANAGER=simulated picks the second.
namespace corvane::platform {

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// The controls a service accepts (Windows' SERVICE_ACCEPT_* bits) and those it is sent.
namespace service_controls {
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
inline constexpr std::uint32_t kSessionChange = 14;
}  // namespace service_controls

// Windows' exit codes of a service as the manager keeps them.
namespace service_exit_codes {
// The service's own code is in the service-specific field.
inline constexpr std::uint32_t kServiceSpecific = 1066;
// The process ended without reporting that it stopped.
inline constexpr std::uint32_t kProcessAborted = 1067;
}  // namespace service_exit_codes

// A service's status as it reports it and the manager gives it back.
struct ServiceStatusReport {
    ServiceState state = ServiceState::Stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t exit_code = 0;
    std::uint32_t service_exit_code = 0;
    std::uint32_t wait_hint_ms = 0;

    friend bool operator==(const ServiceStatusReport&, const ServiceStatusReport&) = default;
};

// Rights on the manager and on one service (Windows' access bits).
namespace service_access {
inline constexpr std::uint32_t kManagerConnect = 0x1;
inline constexpr std::uint32_t kManagerCreateService = 0x2;

inline constexpr std::uint32_t kQueryConfig = 0x1;
inline constexpr std::uint32_t kChangeConfig = 0x2;
inline constexpr std::uint32_t kQueryStatus = 0x4;
inline constexpr std::uint32_t kStart = 0x10;
inline constexpr std::uint32_t kStop = 0x20;
inline constexpr std::uint32_t kDelete = 0x10000;
}  // namespace service_access

// What kind of refusal a manager call met; the operations above it decide by this.
enum class ServiceFault {
    AccessDenied,
    DoesNotExist,
    Exists,
    AlreadyRunning,
    NotActive,
    CannotAcceptControl,
    // No manager runs here to take the service (Linux: systemd is not this machine's init).
    ManagerAbsent,
    Other,
};

struct ServiceFailure {
    ServiceFault fault;
    Error error;  // the system's reason
};

template <class T>
using ServiceResult = std::expected<T, ServiceFailure>;

inline std::unexpected<ServiceFailure> service_failure(ServiceFault fault, Error error) {
    return std::unexpected(ServiceFailure{fault, std::move(error)});
}

// How a service is run: what Windows keeps of it apart from its name.
struct ServiceConfig {
    std::string display_name{};
    // The text that is run to start it, in the form `command_line` writes.
    std::string command_line{};
    bool automatic_start = true;
    // "LocalSystem" for the system's own account (root on Linux).
    std::string account{};
    // Run to its end before each start of the service, in the same form; empty for nothing. Its
    // failure, or a program that is not there, does not keep the service from starting: it makes
    // the start ready where it can (an update left unsettled, say), and is not the service.
    std::string start_first{};

    friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// What the manager does when the service's process fails: restart it after the delay of the
// failure's turn (the last one for every later failure), counting anew after the reset period
// without a failure.
struct FailureActions {
    std::chrono::seconds reset_period{};
    std::vector<std::chrono::milliseconds> restart_delays{};

    friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// One opened service. Every call asks the manager afresh; the object holds no state of it.
class OpenedService {
public:
    virtual ~OpenedService() = default;
    virtual ServiceResult<ServiceStatusReport> query_status() = 0;
    // Asks the manager to start it and does not wait.
    virtual ServiceResult<void> start() = 0;
    // Sends the stop control and does not wait.
    virtual ServiceResult<void> stop() = 0;
    // The process that runs it now (Windows: the process id of its extended status); none while
    // no process runs it, or where the manager does not say.
    virtual ServiceResult<std::optional<std::uint32_t>> query_process_id() = 0;
    // The text that is run to start it, in the form `command_line` writes (Windows: the binary
    // path of its configuration).
    virtual ServiceResult<std::string> query_command_line() = 0;
    // The display name stays as it is.
    virtual ServiceResult<void> change_config(const ServiceConfig& config) = 0;
    virtual ServiceResult<void> set_failure_actions(const FailureActions& actions) = 0;
    virtual ServiceResult<void> remove() = 0;
};

// How a manager starts a service beside the calls below, as a person is told: whether it
// starts the service with the system, and what starts, stops and shows it by hand.
struct ServiceStarting {
    // The manager as a person knows it: "systemd", "the simulated service manager".
    std::string manager{};
    bool with_the_system = false;
    // The command a person types to start it now; none where only this program's own commands
    // start it.
    std::optional<std::string> command{};
    // The commands a person types to stop it and to see how it is; none where the manager has
    // no command of its own.
    std::optional<std::string> stop_command{};
    std::optional<std::string> status_command{};
    // The file, readable by anyone, in which the manager keeps the service's state and the id of
    // its process; none where the manager keeps that to itself.
    std::optional<std::filesystem::path> record{};

    friend bool operator==(const ServiceStarting&, const ServiceStarting&) = default;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual ServiceStarting starting(std::string_view name) const = 0;
    // Whether this process may use the manager with these rights (connecting is always allowed).
    virtual ServiceResult<void> connect(std::uint32_t manager_rights) = 0;
    virtual ServiceResult<std::unique_ptr<OpenedService>> open_service(std::string_view name, std::uint32_t rights) = 0;
    // A new service, stopped; Exists when one of that name is there.
    virtual ServiceResult<std::unique_ptr<OpenedService>> create_service(std::string_view name,
                                                                       const ServiceConfig& config,
                                                                       std::uint32_t rights) = 0;
};

// The back end this process uses: the simulated one when CORVANE_SERVICE_MANAGER is
// "simulated", else systemd.
ServiceManager& system_service_manager();

// The back ends themselves, for tests that want one whatever the environment says.
std::unique_ptr<ServiceManager> make_systemd_service_manager();
std::unique_ptr<ServiceManager> make_simulated_service_manager();

}  // namespace corvane::platform
