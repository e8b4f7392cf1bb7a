/*
 * Opens the pairing window by starting the tray program in the desktop of the user signed in at
 * the PC's screen. A request passes from show to start_tray, which turns it down at the first
 * condition that fails and reaches the system through the ports. The started process is kept under
 * the mutex, so a later request finds it and starts another one only after it has ended.
 */
#include "control/pairing_tray.hpp"

#include "control/control_pipe.hpp"
#include "corvane/base/log.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/program_path.hpp"

namespace corvane::host {

PairingTrayPorts platform_pairing_tray_ports() {
    // console_session and start_as_user are not named here and so keep the defaults from the
    // struct.
    return PairingTrayPorts{
        .own_session = platform::own_session,
        .user_is_administrator = platform::user_is_administrator,
        .program_path = platform::own_program_path,
    };
}

Status PairingTray::show(const HostInfo& info, std::optional<Asker> by) {
    if (!info.as_service) return fail(std::string(kNotTheServicesHost));
    const std::lock_guard lock(mutex_);
    if (process_ && process_->has_ended()) process_.reset();
    if (!process_) {
        if (auto started = start_tray(by); !started) return started;
    }
    log::info("corvane::control", "the pairing window was opened for the administrator signed in");
    return {};
}

Status PairingTray::start_tray(std::optional<Asker> by) {
    // A host serves the screen of the session it belongs to (the service's host, the session
    // it was started for); one in no session it can tell serves the PC's screen.
    const auto console = ports_.console_session();
    if (!console) return fail(std::string(kNotAtTheScreen));
    // A host that cannot tell its own session passes this check.
    if (const auto own = ports_.own_session(); own && *own != console->id) return fail(std::string(kNotAtTheScreen));
    if (!console->user) return fail(std::string(kNobodySignedIn));
    auto program = ports_.program_path();
    if (!program) return std::unexpected(std::move(program.error()));
    if (!ports_.user_is_administrator(*console->user)) return fail(std::string(kSignedInUserNotAdmin));

    platform::ProcessCommand command{
        .program = *program,
        .args = {"tray", "--pairing", "--pipe", std::string(kServicePipeName)},
        .no_window = true,
        .null_stdio = true,
    };
    if (by == Asker::Window) command.args.insert(command.args.end(), {"--from", "window"});
    auto started =
        ports_.start_as_user(command, {.user = *console->user, .display = console->display, .session = console->id});
    if (!started) return std::unexpected(std::move(started.error()));
    // Set only after a successful start, so a failed one leaves the slot empty and the next
    // request tries again.
    process_ = *started;
    return {};
}

PairingTray& pairing_tray() {
    static PairingTray tray;
    return tray;
}

}  // namespace corvane::host
