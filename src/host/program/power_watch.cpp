/*
 * Ties the host process to the PC's power state and to the service's process. A change in live
 * sessions reaches the awake thread as an empty notice on a channel, and the thread then reads the
 * count itself. Suspend and resume words come in on a system callback and go straight to the link
 * host. The service watch blocks on a detached thread until the service's process ends, then ends
 * this one.
 */
#include "program/power_watch.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "corvane/base/log.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/platform/power.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kPowerTarget = "corvane::power";
constexpr std::string_view kServiceTarget = "corvane::service";

// std::_Exit runs no destructors and no exit handlers, so the end does not depend on the state of
// the host's other threads.
void end_at_once(int code) { std::_Exit(code); }

}  // namespace

void spawn_awake_thread() {
    auto [sender, receiver] = unbounded_channel<AwakeNotice>();
    const bool first = keep_awake().set_keep_awake_sender([sender]() mutable { sender.try_send(AwakeNotice{}); });
    if (!first) return;
    try {
        start_thread("corvane-awake", [notices = std::move(receiver)]() mutable {
            keep_awake_thread_main(std::move(notices), keep_awake());
        }).detach();
    } catch (const std::system_error&) {
        // Notices then reach no one; the PC's own power settings stay in force.
    }
}

void keep_awake_thread_main(Receiver<AwakeNotice> notices, const KeepAwake& sessions) {
    // The thread waits on its channel through a runtime of its own, without worker threads.
    Runtime waits({.flavour = RuntimeFlavour::CurrentThread, .name = "corvane-awake", .workers = 0});
    // The first request goes out before any notice. The count is read anew on each pass, so
    // several queued notices merely repeat the same request: with 0 sessions the system flag is
    // set without the display flag, with 2 both are set.
    for (;;) {
        const bool display = sessions.awake_session_count.load() != 0;
        const auto flags = platform::kEsContinuous | platform::kEsSystemRequired |
                           (display ? platform::kEsDisplayRequired : 0u);
        // Windows keeps this state per thread, so the request has to come from the thread that
        // stays alive in this loop.
        if (!platform::set_thread_execution_state(flags)) {
            log::warn(kPowerTarget, "power: the system refused to keep the PC awake");
        }
        const auto notice = waits.block_on(notices.recv());
        if (!notice) return;
    }
}

void power_notice_callback(HostLinkPort& link, bool going_to_sleep, std::chrono::milliseconds pause) {
    link.set_host_asleep(going_to_sleep);
    // A wake-up returns at once; the hold applies just to the way into sleep.
    if (going_to_sleep) std::this_thread::sleep_for(pause);
}

void power_notify_callback(HostLinkPort& link, std::uint32_t type) noexcept {
    try {
        switch (type) {
            case platform::kPbtApmSuspend: power_notice_callback(link, true); break;
            case platform::kPbtApmResumeSuspend:
            case platform::kPbtApmResumeAutomatic: power_notice_callback(link, false); break;
            default: break;
        }
    } catch (...) {
        std::abort();
    }
}

void register_power_notifications(std::shared_ptr<HostLinkPort> link) {
    const auto status = platform::register_suspend_resume_notification(
        [link](std::uint32_t type) { power_notify_callback(*link, type); });
    if (status != 0) {
        log::warn(kPowerTarget,
                  "power: no word from the system before it sleeps (WIN32_ERROR({})): the room stays online about a "
                  "minute after the PC sleeps",
                  status);
    }
}

Status start_service_watch(platform::ProcessId service, EndProcess end_process) {
    auto watch = platform::ProcessWatch::open(service);
    // Opened before the thread starts, so a failure reaches the caller as a Status rather than
    // being lost on a detached thread.
    if (!watch) return fail(std::move(watch.error()).context("the service that started this host is gone"));
    // An empty std::function would throw when called, and on the watch thread nothing would catch
    // it.
    if (!end_process) end_process = end_at_once;
    try {
        start_thread("corvane-service-watch", [watch = std::move(*watch), end = std::move(end_process)]() {
            watch_service_process(watch, end);
        }).detach();
    } catch (const std::system_error& error) {
        return fail("could not start the service watch: {}", error.what());
    }
    return {};
}

void watch_service_process(const platform::ProcessWatch& service, const EndProcess& end_process) {
    service.wait_for_end();
    log::warn(kServiceTarget, "the service that started this host is gone: ending");
    end_process(1);
}

}  // namespace corvane::host
