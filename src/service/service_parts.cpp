/*
 * Binds the service's replaceable parts to the real system: the steady clock, the platform's
 * session, process, job and wake-event calls, and the update watcher. The result owns its
 * arguments and update folders but merely points to the clock and the session source, so both must
 * outlive it.
 */
#include "service_parts.hpp"

#include "corvane/base/log.hpp"
#include "corvane/platform/program_path.hpp"
#include "service_main.hpp"

namespace corvane::service {

namespace {

class SteadyServiceClock final : public ServiceClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    platform::WakeReason wait(const platform::WakeEvent& wake, const platform::ChildProcess* host,
                              std::chrono::milliseconds limit) override {
        return platform::wait_for_wake(wake, host, limit);
    }
};

}  // namespace

// Built at the first call, thread-safely, and alive until the program exits, which keeps the
// pointer in ServiceParts valid while the service runs.
ServiceClock& system_service_clock() {
    static SteadyServiceClock clock;
    return clock;
}

ServiceParts program_service_parts(std::vector<std::string> args, update::UpdatePlaces places) {
    return ServiceParts{
        .args = std::move(args),
        .own_process = platform::current_process_id(),
        // Its children start from the program's name, which holds the installed program even when
        // an update has replaced the file this process runs from.
        .program_path = platform::started_program_path,
        .sessions = &platform::system_console_sessions(),
        .clock = &system_service_clock(),
        .make_wake_event = platform::WakeEvent::create,
        .make_job = platform::ProcessJob::create,
        .start_child = platform::start_child,
        .start_update_watch =
            [places = std::move(places)](std::function<void()> request_update_stop) {
                // The lambda holds the folders itself, since this function's own parameter is gone
                // by the time the watcher is started.
                update::start_update_watch(places, std::move(request_update_stop));
            },
        .note_host_end =
            [](const std::optional<platform::ServiceHostEnd>& end) {
                if (!end) return platform::forget_service_host_end();
                // A note that cannot be kept is logged and the failure goes no further: the
                // explanation is lost, not the service's loop.
                if (auto noted = platform::note_service_host_end(*end); !noted) {
                    log::warn(kServiceLog, "service: nobody can be told why the host ended: {}", noted.error());
                }
            },
    };
}

}  // namespace corvane::service
