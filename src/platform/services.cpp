/*
 * Installs, starts, stops, watches and removes the Corvane service through a service manager
 * interface. Each operation first connects to the manager, then opens the service with the rights
 * its own calls need, and turns the manager's faults into messages for the user. Waiting is done
 * by polling the status against a clock and a sleep that are passed in as functions. The free
 * functions at the end each run one operation on a fresh ServiceOperations, so nothing is carried
 * over between calls.
 */
#include "corvane/platform/services.hpp"

#include <thread>

#include "corvane/base/log.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::platform {

namespace {

using namespace std::chrono_literals;
using namespace service_access;

constexpr std::string_view kServiceLog = "corvane::service";
constexpr auto kStopLimit = 15s;
// With kStartRetry between the tries, this allows about 20 of them.
constexpr auto kStartTrying = 10s;
constexpr auto kRunningLimit = 15s;
constexpr auto kPoll = 200ms;
constexpr auto kStartRetry = 500ms;
// A service that runs another program than the one it is started on for an update is stopped and
// started again at most this often: its manager may start it again between the stop and the start.
constexpr int kMostUpdateRestarts = 2;

// Keeps the error's text but not its fault, so callers look at the fault before they call this.
Error with_reason(std::string message, const ServiceFailure& failure) {
    return failure.error.context(std::move(message));
}

// What stops the service by hand, true of the manager that runs it.
std::string service_did_not_stop(const ServiceManager& manager) {
    constexpr std::string_view kDidNotStop = "the Corvane service did not stop; try again";
    // The manager's own stop command is the first choice, the process named in its record the
    // second; without either the plain message stands.
    const auto starting = manager.starting(kServiceName);
    if (starting.stop_command) return fmt::format("{}, or stop it with `{}`", kDidNotStop, *starting.stop_command);
    // Where the manager's record names the service's process, ending that process stops the
    // service: the record counts a process that ended as a stopped service.
    if (starting.record) {
        return fmt::format("{}, or end its process (the \"pid\" in {})", kDidNotStop, starting.record->string());
    }
    return std::string(kDidNotStop);
}

std::string service_did_not_start_again(const ServiceManager& manager) {
    const auto starting = manager.starting(kServiceName);
    const auto again = starting.command ? fmt::format("`{}`", *starting.command) : std::string(kServiceStartedByInstall);
    return fmt::format("the Corvane service did not start again ({} tries once more)", again);
}

// Creating and changing the service both build their settings here, so the two differ in nothing
// but the arguments passed.
ServiceConfig service_config(std::string_view command_line, std::string_view account, std::string_view start_first) {
    return ServiceConfig{
        .display_name = std::string(kServiceDisplayName),
        .command_line = std::string(command_line),
        .automatic_start = true,
        .account = std::string(account),
        .start_first = std::string(start_first),
    };
}

}  // namespace

// The failure count starts over after a day (86400 s). The delays before a restart are 5 s, 5 s
// and then 60 s.
FailureActions service_failure_actions() {
    return FailureActions{.reset_period = 86400s, .restart_delays = {5000ms, 5000ms, 60000ms}};
}

// The steady clock does not move when the system's time is set, so a limit measured with it stays
// as long as it was meant to be.
ServiceWaits real_service_waits() {
    return ServiceWaits{
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
    };
}

// The connect right is always added, so callers name only what they need beyond it; 0 is enough to
// open a service that exists.
Status ServiceOperations::open_service_manager(std::uint32_t extra_rights) {
    auto connected = manager_.connect(extra_rights | kManagerConnect);
    if (connected) return {};
    if (connected.error().fault == ServiceFault::AccessDenied) return fail(std::string(kNeedsAdministrator));
    // Nothing to reach: said as it is, not as a manager that failed to answer.
    if (connected.error().fault == ServiceFault::ManagerAbsent) return fail(connected.error().error);
    return fail(with_reason("could not reach the system's service manager", connected.error()));
}

// Tells three outcomes apart: an opened service, a null pointer for one that is not installed, and
// an error. Callers must therefore test the result first and the pointer after it, before they use
// the service.
Result<std::unique_ptr<OpenedService>> ServiceOperations::open_service(std::uint32_t rights) {
    auto opened = manager_.open_service(kServiceName, rights);
    if (opened) return std::move(*opened);
    switch (opened.error().fault) {
        case ServiceFault::DoesNotExist: return std::unique_ptr<OpenedService>();
        case ServiceFault::AccessDenied: return fail(std::string(kNeedsAdministrator));
        default: return fail(with_reason("could not open the Corvane service", opened.error()));
    }
}

// A service that is not installed is no error here: the result succeeds with an empty optional.
Result<std::optional<std::string>> ServiceOperations::service_command_line() {
    if (auto manager = open_service_manager(0); !manager) return fail(std::move(manager.error()));
    auto service = open_service(kQueryConfig);
    if (!service) return fail(std::move(service.error()));
    if (!*service) return std::optional<std::string>();
    auto line = (*service)->query_command_line();
    if (!line) return fail(with_reason("could not read what the Corvane service runs", line.error()));
    return std::optional<std::string>(std::move(*line));
}

// A manager that cannot be reached or a service that cannot be opened also reads as not installed,
// since a bool has no room for the reason.
bool ServiceOperations::service_installed() {
    if (!open_service_manager(0)) return false;
    const auto service = open_service(kQueryStatus);
    return service && *service;
}

// Compares the parent of the process with the service's own process: if both are 812, the service
// started it. A process further down, such as a grandchild of the service, does not count.
// Anything that cannot be found out gives false.
bool ServiceOperations::started_by_service(ProcessId process) {
    const auto parent = parent_process(process);
    if (!parent || !*parent) return false;
    if (!open_service_manager(0)) return false;
    const auto service = open_service(kQueryStatus);
    if (!service || !*service) return false;
    const auto running = (*service)->query_process_id();
    return running && *running && **running == **parent;
}

bool ServiceOperations::service_running() {
    if (!open_service_manager(0)) return false;
    const auto service = open_service(kQueryStatus);
    if (!service || !*service) return false;
    const auto status = (*service)->query_status();
    // A service still starting or stopping is not counted as running.
    return status && status->state == ServiceState::Running;
}

// Needs a service opened with both the stop and the query right. Returns true only when the last
// query says Stopped, so a failed query counts as not stopped.
bool ServiceOperations::stop_service_and_wait(OpenedService& service) {
    // The service may be stopped already. One still starting takes no stop yet: it is asked
    // again at each poll until it takes one, or the stop would be lost and waited for in vain.
    auto asked = service.stop();
    // The limit runs from the first request and is not renewed when the stop is asked for again.
    const auto start = waits_.now();
    while (true) {
        const auto status = service.query_status();
        if (!status || status->state == ServiceState::Stopped || waits_.now() - start >= kStopLimit) break;
        waits_.sleep(kPoll);
        // Only this refusal is worth asking again. After any other failure the loop just watches
        // the status until the limit.
        if (!asked && asked.error().fault == ServiceFault::CannotAcceptControl) asked = service.stop();
    }
    // Asked once more because the loop also ends on the limit or on a failed query, and the
    // service may have stopped by now.
    const auto status = service.query_status();
    return status && status->state == ServiceState::Stopped;
}

Status ServiceOperations::stop_service() {
    if (auto manager = open_service_manager(0); !manager) return manager;
    auto service = open_service(kStop | kQueryStatus);
    if (!service) return fail(std::move(service.error()));
    // With no service installed there is nothing to stop, which counts as success.
    if (!*service) return {};
    if (!stop_service_and_wait(**service)) return fail(service_did_not_stop(manager_));
    return {};
}

// Returns once the manager has taken the start and does not wait for the service to be running. A
// service that is not installed counts as success here as well.
Status ServiceOperations::start_service_again() {
    if (auto manager = open_service_manager(0); !manager) return manager;
    auto service = open_service(kStart);
    if (!service) return fail(std::move(service.error()));
    if (!*service) return {};
    if (auto started = (*service)->start(); !started) {
        return fail(with_reason(service_did_not_start_again(manager_), started.error()));
    }
    return {};
}

// True means the service stopped, false that the limit passed or ends_the_wait asked to give up; a
// service that is not installed is an error. The callback may be empty, and is called at each poll
// that finds the service not stopped within the limit.
Result<bool> ServiceOperations::wait_for_service_stop(std::chrono::milliseconds limit,
                                                      const std::function<bool()>& ends_the_wait) {
    if (auto manager = open_service_manager(0); !manager) return fail(std::move(manager.error()));
    auto service = open_service(kQueryStatus);
    if (!service) return fail(std::move(service.error()));
    if (!*service) return fail(std::string(kServiceNotInstalled));
    const auto start = waits_.now();
    while (true) {
        const auto status = (*service)->query_status();
        // Looked at before the limit, so a service already stopped gives true even with a limit of
        // 0. A failed query is not taken for a stop: the wait goes on.
        if (status && status->state == ServiceState::Stopped) return true;
        if (waits_.now() - start >= limit || (ends_the_wait && ends_the_wait())) return false;
        waits_.sleep(kPoll);
    }
}

// No process, or a check that fails, reads as another program. For the update that means a restart
// more rather than an old program left running unnoticed.
bool ServiceOperations::runs_program(OpenedService& service, const std::filesystem::path& program) {
    const auto process = service.query_process_id();
    if (!process || !*process) return false;
    const auto runs = process_runs_file(**process, program);
    if (!runs) log::warn(kServiceLog, "update: {}", runs.error());
    return runs && *runs;
}

// Goes through three phases: get the service started, wait until it runs the given program, then
// see that it keeps running for the hold time. Errors are for a service that cannot be reached,
// opened or found; false means it was there but did not start, did not run the program or did not
// last.
Result<bool> ServiceOperations::start_service_for_update(std::chrono::milliseconds hold, const std::filesystem::path& program) {
    if (auto manager = open_service_manager(0); !manager) return fail(std::move(manager.error()));
    auto opened = open_service(kStart | kStop | kQueryStatus);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) return fail(std::string(kServiceNotInstalled));
    auto& service = **opened;

    for (int restarts = 0;; ++restarts) {
        auto phase = waits_.now();
        // A service that runs already (its manager started it again, say) is not one started
        // here on the program: which program it runs is looked at below.
        bool started_here = false;
        while (true) {
            const auto before = service.query_status();
            // A start already under way is left to finish; the next phase waits for it to reach
            // Running.
            if (before && (before->state == ServiceState::Running || before->state == ServiceState::StartPending)) break;
            const auto started = service.start();
            if (started) {
                started_here = true;
                break;
            }
            // Something else started it between the query and the start, so started_here stays
            // false and its program is checked below.
            if (started.error().fault == ServiceFault::AlreadyRunning) break;
            if (waits_.now() - phase >= kStartTrying) {
                log::error(kServiceLog, "update: the service did not start: {}", started.error().error);
                return false;
            }
            waits_.sleep(kStartRetry);
        }

        // The clock starts anew, so time spent on getting the start accepted does not shorten the
        // wait for Running.
        phase = waits_.now();
        while (true) {
            const auto status = service.query_status();
            if (status && status->state == ServiceState::Running) break;
            if (waits_.now() - phase >= kRunningLimit) return false;
            waits_.sleep(kPoll);
        }
        // The program is looked at only for a service that was found running, as a start made here
        // comes after the program took its name.
        if (started_here || runs_program(service, program)) break;
        // Rounds 0 and 1 may each end in a stop and another start; a mismatch in round 2 gives up.
        if (restarts == kMostUpdateRestarts) {
            log::error(kServiceLog, "update: the service keeps running a program other than {}", program.string());
            return false;
        }
        log::warn(kServiceLog, "update: the service runs a program other than {} (started before it took that name): "
                               "it is stopped and started again on it",
                  program.string());
        // The loop's next round starts the service, so it must be fully stopped first, or that
        // round would find the old process still running.
        if (!stop_service_and_wait(service)) {
            log::error(kServiceLog, "update: {}", service_did_not_stop(manager_));
            return false;
        }
    }

    const auto phase = waits_.now();
    while (true) {
        // The time is checked before the status, so a hold of 0 gives true at once. Otherwise one
        // query that fails or shows another state than Running ends the hold with false.
        if (waits_.now() - phase >= hold) return true;
        const auto status = service.query_status();
        if (!status || status->state != ServiceState::Running) return false;
        waits_.sleep(kPoll);
    }
}

// Creates the service or, if it exists, changes it to the new command line, then starts it. Both
// ways lead to the same last steps, so installing again also renews the failure actions.
Status ServiceOperations::install_service(std::string_view command_line, std::string_view start_first) {
    if (auto manager = open_service_manager(kManagerCreateService); !manager) return manager;
    std::unique_ptr<OpenedService> service;
    // Changing the configuration is among the rights because the failure actions are set through
    // this same handle.
    auto created = manager_.create_service(kServiceName, service_config(command_line, "", start_first),
                                           kStart | kQueryStatus | kChangeConfig);
    if (created) {
        service = std::move(*created);
    } else if (created.error().fault == ServiceFault::Exists) {
        // The stop right is asked for here alone: a service just created has nothing running to
        // stop.
        auto existing = open_service(kStop | kStart | kQueryStatus | kChangeConfig);
        if (!existing) return fail(std::move(existing.error()));
        // It existed when the create was refused but was gone when opened.
        if (!*existing) return fail("the service disappeared");
        service = std::move(*existing);
        // Stopped before the change, so that the start below runs the new command line.
        if (!stop_service_and_wait(*service)) return fail(service_did_not_stop(manager_));
        if (auto changed = service->change_config(service_config(command_line, kServiceAccount, start_first)); !changed) {
            return fail(with_reason("could not change the Corvane service", changed.error()));
        }
    } else if (created.error().fault == ServiceFault::ManagerAbsent) {
        return fail(created.error().error);
    } else {
        return fail(with_reason("could not install the Corvane service", created.error()));
    }

    // Without these the service still works, so a failure is told to the user and the install goes
    // on.
    if (auto actions = service->set_failure_actions(service_failure_actions()); !actions) {
        fmt::print(out_, "The service manager will not start the service again by itself should it fail: {}\n",
                   actions.error().error);
    }
    // A failed start does not undo the install: the service stays registered, and the message says
    // so.
    if (auto started = service->start(); !started) {
        return fail(with_reason("the Corvane service is installed but did not start", started.error()));
    }
    return {};
}

// True means a service was removed, false that none was installed.
Result<bool> ServiceOperations::uninstall_service() {
    if (auto manager = open_service_manager(0); !manager) return fail(std::move(manager.error()));
    auto service = open_service(kDelete | kStop | kQueryStatus);
    if (!service) return fail(std::move(service.error()));
    if (!*service) return false;
    // Removal waits for the stop. If the service does not stop in time it stays installed and the
    // user is told how to stop it.
    if (!stop_service_and_wait(**service)) return fail(service_did_not_stop(manager_));
    if (auto removed = (*service)->remove(); !removed) {
        return fail(with_reason("could not remove the Corvane service", removed.error()));
    }
    return true;
}

bool service_installed() { return ServiceOperations().service_installed(); }

bool service_running() { return ServiceOperations().service_running(); }

bool started_by_service(ProcessId process) { return ServiceOperations().started_by_service(process); }

Result<std::optional<std::string>> service_command_line() { return ServiceOperations().service_command_line(); }

Status stop_service() { return ServiceOperations().stop_service(); }

Status start_service_again() { return ServiceOperations().start_service_again(); }

Status install_service(std::string_view command_line, std::string_view start_first) {
    return ServiceOperations().install_service(command_line, start_first);
}

Result<bool> uninstall_service() { return ServiceOperations().uninstall_service(); }

Result<bool> wait_for_service_stop(std::chrono::milliseconds limit, const std::function<bool()>& ends_the_wait) {
    return ServiceOperations().wait_for_service_stop(limit, ends_the_wait);
}

Result<bool> start_service_for_update(std::chrono::milliseconds hold, const std::filesystem::path& program) {
    return ServiceOperations().start_service_for_update(hold, program);
}

// Asks for the same right as install_service, so it shows whether an install would be let through
// without changing anything.
Status open_service_manager() { return ServiceOperations().open_service_manager(service_access::kManagerCreateService); }

ServiceStarting service_starting() { return system_service_manager().starting(kServiceName); }

// A command is preferred to the record's path; with neither there is nothing to point the user to.
std::optional<std::string> where_service_state_is_seen(const ServiceStarting& starting) {
    if (starting.status_command) return fmt::format("`{}`", *starting.status_command);
    if (starting.record) return fmt::format("its record, {}", starting.record->string());
    return std::nullopt;
}

}  // namespace corvane::platform
