#include "linux/power_linux.hpp"

#include <mutex>

#include "corvane/base/thread_name.hpp"

namespace corvane::platform {

namespace {

struct PowerFacade {
    std::mutex mutex;
    PowerRecord record;
    std::vector<PowerBroadcastHandler> handlers;
};

// Registrations last for the rest of the process, as the system's do: the state is never
// destroyed, so a handler (and the host link it holds) is not torn down by the exit handlers
// after the runtime it belongs to has gone.
PowerFacade& facade() {
    static PowerFacade& state = *new PowerFacade;
    return state;
}

}  // namespace

bool set_thread_execution_state(std::uint32_t flags) {
    auto& power = facade();
    const std::lock_guard lock(power.mutex);
    power.record.execution_states.push_back({current_thread_name(), flags});
    return !power.record.refuse_execution_state;
}

std::uint32_t register_suspend_resume_notification(PowerBroadcastHandler handler) {
    auto& power = facade();
    const std::lock_guard lock(power.mutex);
    if (power.record.registration_status != 0) return power.record.registration_status;
    power.handlers.push_back(std::move(handler));
    power.record.handlers = power.handlers.size();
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
