#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/host/control_command.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/link/identity.hpp"

// The `tray` command's words: its own options, the client window's words after "--", the mode
// they ask for and the control pipe they name.
namespace corvane::tray {

// One privacy choice with its new value, named after the fields of the host's settings.
namespace privacy {
struct CoverScreens {
    bool on = false;
    friend bool operator==(const CoverScreens&, const CoverScreens&) = default;
};
struct LockWhenEnded {
    bool on = false;
    friend bool operator==(const LockWhenEnded&, const LockWhenEnded&) = default;
};
struct IdleMinutes {
    std::uint32_t minutes = 0;
    friend bool operator==(const IdleMinutes&, const IdleMinutes&) = default;
};
}  // namespace privacy
using PrivacyChange = std::variant<privacy::CoverScreens, privacy::LockWhenEnded, privacy::IdleMinutes>;

// What this tray was started for.
namespace mode {
// The notification icon with its menu and panes.
struct Icon {
    friend bool operator==(const Icon&, const Icon&) = default;
};
// The pairing pane as its own window, opened for the tray's icon or (with "--from window") for
// the window's panel of the host on this PC.
struct Pairing {
    host::Asker opener = host::Asker::Tray;
    friend bool operator==(const Pairing&, const Pairing&) = default;
};
// Remove a paired device and end.
struct Forget {
    std::string device_id;
    friend bool operator==(const Forget&, const Forget&) = default;
};
// Change one privacy choice and end.
struct Privacy {
    PrivacyChange change;
    friend bool operator==(const Privacy&, const Privacy&) = default;
};
}  // namespace mode
using TrayMode = std::variant<mode::Icon, mode::Pairing, mode::Forget, mode::Privacy>;

// The request that opens pairing in this mode, saying who it is for.
host::command::BeginPairing begin_pairing_for(const TrayMode& mode);

struct TrayWords {
    std::vector<std::string> own;          // before the first "--"
    std::vector<std::string> window_args;  // after it, unchanged
};

TrayWords split_tray_words(Words words);

// The mode the tray's own words ask for, the first that applies: --forget, --cover-screens,
// --lock-when-ended, --idle-minutes, --pairing, else the icon.
Result<TrayMode> tray_mode(Words own);

// A pipe name a host gives its tray: at least 11 bytes, "CorvaneHost" first, then only '-',
// ASCII digits and letters. It names a socket file, so nothing else may pass.
Status check_pipe_name(std::string_view name);

// What finding the pipe name asks of the system; tests give their own.
struct PipeLookup {
    std::function<bool()> service_host;  // this runs as the system, or the host's service is installed
    std::function<Result<host::StateDir>(Words)> host_state_dir;
    std::function<Result<std::optional<link::Identity>>(const host::StateDir&)> find_identity;
};

PipeLookup system_pipe_lookup();

// --pipe's value; else the pipe of the host whose state folder --state names; else the
// service's host's when this is the system or the service is installed; else the pipe of the
// user's own host. A tray never makes a host's identity: a folder without one means no host
// runs there.
Result<std::string> tray_pipe_name(Words own, const PipeLookup& lookup);

}  // namespace corvane::tray
