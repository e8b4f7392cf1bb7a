#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tray_effect.hpp"
#include "tray_options.hpp"
#include "tray_state.hpp"

// What a person's actions on the menu and the panes decide from the host's last state and the
// tray's mode: commands queued for the host and effects on windows. None of them touches a
// window.
namespace corvane::tray {

// The command line of the administrator's pairing window: a pairing tray for the same host.
std::vector<std::string> admin_pairing_words(std::string_view pipe_name);

std::vector<TrayEffect> show_pairing_action(TrayState& state);
std::vector<TrayEffect> close_pairing_action(TrayState& state);
std::vector<TrayEffect> end_pairing_window(TrayState& state);
std::vector<TrayEffect> change_privacy_action(TrayState& state, const PrivacyChange& change);
std::vector<TrayEffect> connect_action(std::string host_id);

// The identity of a pairing request: "{device id}:{code}".
std::string request_identity(const host::Request& request);

}  // namespace corvane::tray
