#include "linux/power_linux.hpp"

#include <mutex>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "linux/power_holds.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kPowerLog = "corvane::power";

struct PowerFacade {
    std::mutex mutex;
    PowerRecord record;
    std::vector<PowerBroadcastHandler> handlers;
    // What this system lacks is said once, not at every session.
    bool screen_saver_absence_told = false;
    bool inhibitor_absence_told = false;
    bool sleep_watch_started = false;
};

// Registrations last for the rest of the process, as the system's do: the state is never
// destroyed, so a handler (and the host link it holds) is not torn down by the exit handlers
// after the runtime it belongs to has gone.
PowerFacade& facade() {
    static PowerFacade& state = *new PowerFacade;
    return state;
}

}  // namespace

// The execution state as Linux can have it: logind's inhibitor for the PC, the X screen saver
// held off for the display. The state is the process's, not the thread's: one thread (the
// keep-awake thread) sets it. The holds are asked for outside the facade's lock: logind or the X
// server may be slow to answer, and the host's start registers for the sleep notices under
// that lock meanwhile.
bool set_thread_execution_state(std::uint32_t flags) {
    auto& power = facade();
    {
        const std::lock_guard lock(power.mutex);
        power.record.execution_states.push_back({current_thread_name(), flags});
        if (power.record.refuse_execution_state) return false;
    }
    const bool keep_on = (flags & kEsContinuous) != 0;
    const auto inhibitor = hold_sleep_inhibitor(keep_on && (flags & kEsSystemRequired) != 0);
    const auto screen_saver = hold_screen_saver(keep_on && (flags & kEsDisplayRequired) != 0);
    const std::lock_guard lock(power.mutex);
    if (!inhibitor && !std::exchange(power.inhibitor_absence_told, true)) {
        log::info(kPowerLog, "power: nothing keeps this PC from sleeping on its own ({})", inhibitor.error());
    }
    if (!screen_saver && !std::exchange(power.screen_saver_absence_told, true)) {
        log::info(kPowerLog, "power: nothing keeps the screen on during a session ({})", screen_saver.error());
    }
    return true;
}

// Broadcasts come from logind's PrepareForSleep where it runs, and from `send_power_broadcast`.
// The bus is asked outside the facade's lock, as the holds are.
std::uint32_t register_suspend_resume_notification(PowerBroadcastHandler handler) {
    auto& power = facade();
    {
        const std::lock_guard lock(power.mutex);
        if (power.record.registration_status != 0) return power.record.registration_status;
        power.handlers.push_back(std::move(handler));
        power.record.handlers = power.handlers.size();
        if (std::exchange(power.sleep_watch_started, true)) return 0;
    }
    const auto watched = watch_prepare_for_sleep([](bool going_to_sleep) {
        send_power_broadcast(going_to_sleep ? kPbtApmSuspend : kPbtApmResumeAutomatic);
    });
    if (!watched) {
        log::info(kPowerLog, "power: no word before this PC sleeps ({}): the room stays online about a minute after "
                             "it sleeps",
                  watched.error());
    }
    return 0;
}

PowerRecord read_power_record() {
    auto& power = facade();
    const std::lock_guard lock(power.mutex);
    return power.record;
}

void set_power_behaviour(bool refuse_execution_state, std::uint32_t registration_status) {
    auto& power = facade();
    const std::lock_guard lock(power.mutex);
    power.record.refuse_execution_state = refuse_execution_state;
    power.record.registration_status = registration_status;
}

void clear_power_record() {
    auto& power = facade();
    const std::lock_guard lock(power.mutex);
    power.record.execution_states.clear();
}

void send_power_broadcast(std::uint32_t type) {
    std::vector<PowerBroadcastHandler> handlers;
    {
        auto& power = facade();
        const std::lock_guard lock(power.mutex);
        handlers = power.handlers;
    }
    for (const auto& handler : handlers) handler(type);
}

}  // namespace corvane::platform
