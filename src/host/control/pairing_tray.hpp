#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "control/control_state.hpp"
#include "corvane/host/control_command.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/process.hpp"

// The control pipe's `show_pairing`: the service's host starts the tray's pairing window for
// the administrator signed in at the PC's own screen.
namespace corvane::host {

inline constexpr std::string_view kNotTheServicesHost = "this host is not the service's";
inline constexpr std::string_view kNotAtTheScreen = "this host is not at the PC's screen";
inline constexpr std::string_view kNobodySignedIn = "nobody is signed in";
inline constexpr std::string_view kSignedInUserNotAdmin =
    "whoever is signed in has no administrator's rights to put in force";

// What showing the pairing window asks of the system; the defaults are the platform's.
struct PairingTrayPorts {
    std::function<std::optional<platform::ConsoleSession>()> console_session = platform::console_session;
    // The session the host belongs to, when it can tell (see platform::own_session).
    std::function<std::optional<std::string>()> own_session{};
    std::function<bool(std::uint32_t)> user_is_administrator{};
    std::function<Result<std::filesystem::path>()> program_path{};
    std::function<Result<platform::StartedProcess>(const platform::ProcessCommand&, const platform::UserDesktop&)>
        start_as_user = platform::start_process_as_user;
};

PairingTrayPorts platform_pairing_tray_ports();

// The tray process that `show_pairing` started last, kept so that a second request does not
// start a second tray while the first still runs.
class PairingTray {
public:
    explicit PairingTray(PairingTrayPorts ports = platform_pairing_tray_ports()) : ports_(std::move(ports)) {}

    // Starts "tray --pairing --pipe CorvaneHost" as the administrator signed in at the screen
    // (with "--from window" when the window asked, so that the log names who opened pairing),
    // unless the tray started before still runs.
    Status show(const HostInfo& info, std::optional<Asker> by = std::nullopt);

private:
    Status start_tray(std::optional<Asker> by);

    const PairingTrayPorts ports_;
    // Held across the whole of show, the process start included.
    std::mutex mutex_;
    std::optional<platform::StartedProcess> process_;
};

// The process-wide pairing tray slot.
PairingTray& pairing_tray();

}  // namespace corvane::host
