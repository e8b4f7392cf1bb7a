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

ServiceClock& system_service_clock() {
    static SteadyServiceClock clock;
    return clock;
}

ServiceParts program_service_parts(std::vector<std::string> args) {
    return ServiceParts{
        .args = std::move(args),
        .own_process = platform::current_process_id(),
        .program_path = platform::own_program_path,
        .sessions = &platform::system_console_sessions(),
        .clock = &system_service_clock(),
        .make_wake_event = platform::WakeEvent::create,
        .make_job = platform::ProcessJob::create,
        .start_child = platform::start_child,
        // Updates signed with the PC's own key come with the service's update folder, which
        // this build does not have yet: only an administrator updates the service here.
        .start_update_watch =
            [](std::function<void()>) {
                log::info(kServiceLog, "service: updates without an administrator are not in this build");
            },
    };
}

}  // namespace corvane::service
