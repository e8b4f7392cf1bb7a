#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/service_manager.hpp"

// Everything the program does with the host's system service, `CorvaneHost` ("Corvane Host"):
// whether it is installed, installing and removing it, stopping it and waiting, starting it
// again and watching it come up. Each operation opens what it needs from the service manager
// (service_manager.hpp) and lets go of it before it returns.
namespace corvane::platform {

inline constexpr std::string_view kServiceName = "CorvaneHost";
inline constexpr std::string_view kServiceDisplayName = "Corvane Host";
// The service's account: the system's own (root on Linux).
inline constexpr std::string_view kServiceAccount = "LocalSystem";

inline constexpr std::string_view kNeedsAdministrator =
    "this needs root's rights: run it as root and try again";
// What starts the service now where its manager has no command for it: installing it again,
// which starts the service it sets up.
inline constexpr std::string_view kServiceStartedByInstall =
    "`corvane install` as root, with the options it was installed with,";
inline constexpr std::string_view kServiceNotInstalled = "the Corvane service is not installed";

// After a failure the manager restarts the service 5 s later, and again 5 s after a second
// failure; every later failure waits a minute; a day without failure starts the count anew.
FailureActions service_failure_actions();

// How the operations read the time and wait; a test's waits can pass at once.
struct ServiceWaits {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
ServiceWaits real_service_waits();

// The operations on one service manager. They block the calling thread while they wait and
// keep no state between calls.
class ServiceOperations {
public:
    explicit ServiceOperations(ServiceManager& manager = system_service_manager(),
                               ServiceWaits waits = real_service_waits(), std::FILE* out = stdout)
        : manager_(manager), waits_(std::move(waits)), out_(out) {}

    // The manager with these rights beside connecting. Refused: kNeedsAdministrator, without a
    // cause; any other failure: "could not reach the system's service manager" over the reason.
    Status open_service_manager(std::uint32_t extra_rights);

    // The service opened with these rights; null when it is not installed. Refused:
    // kNeedsAdministrator; other failures: "could not open the Corvane service" over the reason.
    Result<std::unique_ptr<OpenedService>> open_service(std::uint32_t rights);

    // Whether the service can be opened to query its status; every failure answers false.
    bool service_installed();

    // Whether the service reports that it runs; every failure answers false.
    bool service_running();

    // The command line the manager starts the service with; none when it is not installed.
    Result<std::optional<std::string>> service_command_line();

    // Whether the process was started by the service as it runs now: its parent is the process
    // the manager names as the service's. The service starts its host again once it ends; a host
    // anyone else started is started again by no one. Every failure answers false.
    bool started_by_service(ProcessId process);

    // Sends the stop control (its refusal is ignored, but a service still starting is asked
    // again at each poll until it takes it) and polls every 200 ms for up to 15 s:
    // whether the service is stopped at the end. A failed query never counts as stopped.
    bool stop_service_and_wait(OpenedService& service);

    // Stops the service if it is installed and waits: "the Corvane service did not stop" when it
    // did not, with what stops it by hand under its manager.
    Status stop_service();

    // Starts the service if it is installed, without waiting.
    Status start_service_again();

    // Whether the service was seen stopped within the limit (false when the limit passed first,
    // or `ends_the_wait`, asked at each poll, said so); kServiceNotInstalled without it.
    Result<bool> wait_for_service_stop(std::chrono::milliseconds limit, const std::function<bool()>& ends_the_wait = {});

    // Starts the service (trying for 10 s), waits up to 15 s for it to run, then whether it
    // stays running for the whole hold time. A service that runs already counts only when its
    // process runs the program file (a process started before the file took the program's name
    // runs the one it replaced): else it is stopped and started here, on the file.
    Result<bool> start_service_for_update(std::chrono::milliseconds hold, const std::filesystem::path& program);

    // Creates the service with this command line (and what runs before each of its starts), or
    // stops and points the existing one at it, sets its failure actions (a refusal is only
    // printed) and starts it without waiting.
    Status install_service(std::string_view command_line, std::string_view start_first = {});

    // Stops and removes the service: true when it was removed, false when it was not installed.
    Result<bool> uninstall_service();

private:
    // Whether the process that runs the service now runs that program file.
    bool runs_program(OpenedService& service, const std::filesystem::path& program);

    ServiceManager& manager_;
    const ServiceWaits waits_;
    std::FILE* const out_;
};

// The operations on the system's manager, as every command uses them.
bool service_installed();
bool service_running();
Result<std::optional<std::string>> service_command_line();
bool started_by_service(ProcessId process);
Status stop_service();
Status start_service_again();
Status install_service(std::string_view command_line, std::string_view start_first = {});
Result<bool> uninstall_service();
Result<bool> wait_for_service_stop(std::chrono::milliseconds limit, const std::function<bool()>& ends_the_wait = {});
Result<bool> start_service_for_update(std::chrono::milliseconds hold, const std::filesystem::path& program);

// How the system's manager starts the host's service, for what the program tells a person.
ServiceStarting service_starting();

// Where a person sees how the service is, to stand in a sentence: the manager's command in
// backticks, or its record of the service; none where it has neither.
std::optional<std::string> where_service_state_is_seen(const ServiceStarting& starting);

// Opens the manager with the right to create services: the program's test of administrator
// rights before it sets up anything system-wide.
Status open_service_manager();

// The Linux unit file of the host's service, <system root>/etc/systemd/system/CorvaneHost.service.
Result<std::filesystem::path> service_unit_path();

}  // namespace corvane::platform
