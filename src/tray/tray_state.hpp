#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host/control_command.hpp"
#include "corvane/host/snapshot.hpp"
#include "corvane/platform/service_manager.hpp"
#include "corvane/update/update_state.hpp"
#include "thread_channel.hpp"
#include "tray_answer.hpp"
#include "tray_effect.hpp"
#include "tray_options.hpp"

namespace corvane::tray {

using TrayClock = std::chrono::steady_clock;

// No notification icon made yet.
inline constexpr std::uint8_t kNoIconKind = 255;

// The Approve delay of a request whose pane went out of view before the delay was over: it
// starts again once the pane is back in view.
inline constexpr TrayClock::time_point kApproveWaitsForView = TrayClock::time_point::max();

// The user interface thread's state; only that thread touches it.
struct TrayState {
    ThreadSender<host::Command> asks;
    ThreadReceiver<TrayAnswer> answers;
    std::optional<host::Snapshot> snapshot{};  // the host's last answered state
    std::string pipe_name;
    std::vector<std::string> window_args{};  // kept in the icon mode only
    std::vector<std::string> menu_host_ids{};
    std::optional<std::string> error_note{};
    // Why no host answers, while none does (the service's note of its host's end).
    std::optional<std::string> why_no_host{};
    // Since when the host holds its pipe and does not answer, while it does not; and whether it is
    // the service's own host then.
    std::optional<std::chrono::system_clock::time_point> silent_since{};
    bool silent_service_host = false;
    std::uint32_t replied_by = 0;  // the process of the host that replied last; 0 before any reply
    std::optional<std::string> paired_note{};
    std::optional<std::string> alerted_request{};
    TrayClock::time_point approve_after{};
    std::optional<std::string> dismissed_request{};
    TrayMode mode;
    std::uint8_t icon_kind = kNoIconKind;
    std::vector<std::uint8_t> icon{};  // the picture now in the notification area
    std::uint32_t icon_size = 0;       // its side in pixels
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
    // The self-update thread's shared state, while that thread runs (icon mode only).
    std::shared_ptr<update::UpdateState> update{};
    bool have_answer = false;
    bool pairing_pane_auto = false;
    bool dark = false;
    bool icon_added = false;
    bool quitting = false;
    bool privacy_change_sent = false;
    // How the system's service manager starts the service, as the status window says it.
    std::optional<platform::ServiceStarting> service_starting{};
};

template <typename M>
bool in_mode(const TrayState& state) {
    return std::holds_alternative<M>(state.mode);
}

}  // namespace corvane::tray
