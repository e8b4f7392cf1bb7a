#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/child_process.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/service_host_end.hpp"
#include "corvane/platform/wake_event.hpp"
#include "corvane/update/update_folder.hpp"

// What the service reaches of the system, replaceable so that its loop runs in a test on
// virtual time with scripted console sessions.
namespace corvane::service {

// The loop's time: how it reads the time and how it waits.
class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Until the event is signalled, the host (when one runs) has ended, or the time has passed.
    virtual platform::WakeReason wait(const platform::WakeEvent& wake, const platform::ChildProcess* host,
                                      std::chrono::milliseconds limit) = 0;
};

// The steady clock and the system's wait.
ServiceClock& system_service_clock();

struct ServiceParts {
    // The service process's own arguments after the program and `service`.
    std::vector<std::string> args{};
    platform::ProcessId own_process{};
    std::function<Result<std::filesystem::path>()> program_path{};
    platform::ConsoleSessions* sessions = nullptr;
    ServiceClock* clock = nullptr;
    std::function<Result<platform::WakeEvent>()> make_wake_event{};
    std::function<Result<platform::ProcessJob>()> make_job{};
    std::function<Result<platform::ChildProcess>(const platform::ChildStart&)> start_child{};
    // Starts the watcher of updates signed with the PC's update key, handing it the stop it
    // asks for once it has put a new program in place.
    std::function<void(std::function<void()> request_update_stop)> start_update_watch{};
    // Keeps why the host last ended by itself for the tray, the window and `install`; none
    // forgets it (a host that runs, or the service's own start and stop).
    std::function<void(const std::optional<platform::ServiceHostEnd>& end)> note_host_end{};
};

// The program's own parts, for a service run with these arguments; the update watcher finds its
// folders through `places`.
ServiceParts program_service_parts(std::vector<std::string> args, update::UpdatePlaces places);

}  // namespace corvane::service
