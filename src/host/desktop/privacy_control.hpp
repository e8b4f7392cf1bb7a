#pragma once

#include <memory>

#include "control/control_ports.hpp"
#include "desktop/privacy_covers.hpp"
#include "desktop/session_lock.hpp"

namespace corvane::host {

// The control pipe's view of the privacy choices, the covers and the lock.
class HostPrivacyControl final : public PrivacyControl {
public:
    HostPrivacyControl(PrivacyCovers& covers, SessionLock& lock) : covers_(covers), lock_(lock) {}

    Settings settings_in_force() override { return covers_.settings_in_force(); }
    void apply_privacy_settings(const Settings& settings) override { covers_.apply_privacy_settings(settings); }
    bool covers_supported() override { return covers_.covers_supported(); }
    std::optional<std::string> current_privacy_problem() override { return lock_.current_privacy_problem(); }

private:
    PrivacyCovers& covers_;
    SessionLock& lock_;
};

// Over the process's covers and lock, for the run loop to hand the control state.
std::unique_ptr<PrivacyControl> host_privacy_control();

}  // namespace corvane::host
