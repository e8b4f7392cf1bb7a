#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "control/control_ports.hpp"

// What the run command asks of the host's privacy part: the choices at start, the control
// pipe's view of them, and the lock owed when the host shuts down.
namespace corvane::host {

struct HostPrivacy {
    // Reads "settings.json" and puts its choices in force; reports a file it cannot read itself.
    std::function<void(const std::filesystem::path& settings)> load_privacy_settings;
    // The control pipe's view of the choices in force.
    std::function<std::shared_ptr<PrivacyControl>()> control;
    // Whether any session still has the privacy covers on.
    std::function<bool()> covers_on;
    // At the host's end, after the current session (if any) was told goodbye: locks the PC when
    // that is owed (only logged in dry-run mode); may block.
    std::function<void(bool dry_run, bool had_session, bool covers_on)> privacy_host_shutdown;
};

// The process's covers and lock after a session.
HostPrivacy program_privacy();

}  // namespace corvane::host
