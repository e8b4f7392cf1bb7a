/*
 * Binds the run command's privacy hooks to the process's own settings, covers and session lock.
 */
#include "program/host_privacy.hpp"

#include "desktop/privacy_control.hpp"
#include "desktop/privacy_covers.hpp"
#include "desktop/session_lock.hpp"

namespace corvane::host {

// The lambdas capture nothing and look things up when called, so building this struct touches no
// privacy state.
HostPrivacy program_privacy() {
    return HostPrivacy{
        .load_privacy_settings = [](const std::filesystem::path& path) { load_privacy_settings(path); },
        .control = [] { return std::shared_ptr<PrivacyControl>(host_privacy_control()); },
        .covers_on = [] { return privacy_covers().covers_wanted() > 0; },
        .privacy_host_shutdown =
            [](bool dry_run, bool had_session, bool covers_on) { privacy_host_shutdown(dry_run, had_session, covers_on); },
    };
}

}  // namespace corvane::host
