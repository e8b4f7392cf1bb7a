#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host/snapshot.hpp"
#include "tray_effect.hpp"
#include "corvane/tray/tray_icon_picture.hpp"
#include "tray_state.hpp"

// How the tray folds its host's answers into its state and what it shows for that state: the
// decisions of the icon window, without any window.
namespace corvane::tray {

// The longest tooltip, in UTF-16 units: the notification data holds 128 with the final zero.
inline constexpr std::size_t kTooltipUnits = 127;

struct IconChoice {
    TrayIconKind kind;
    std::string tooltip;
    friend bool operator==(const IconChoice&, const IconChoice&) = default;
};

// The icon and tooltip for the host's last state; without one, since when the host that holds its
// pipe has not answered (the time as shown), else why no host answers where that is known.
IconChoice choose_icon(const std::optional<host::Snapshot>& snapshot,
                       const std::optional<std::string>& why_no_host = std::nullopt,
                       const std::optional<std::string>& silent_since = std::nullopt);

// Since when the host has not answered, as the tray shows it; none while it answers or is absent.
std::optional<std::string> silent_since_text(const TrayState& state);

// The tooltip as the notification area takes it: UTF-16, cut after 127 units.
std::u16string tooltip_units(std::string_view tooltip);

// Folds a batch of answers into the state, in order, and gives the effects to run after it.
// `pairing_pane_visible` says whether the pairing pane shows now, `pairing_pane_minimised`
// whether the window manager holds it minimised meanwhile.
std::vector<TrayEffect> fold_answers(TrayState& state, std::vector<TrayAnswer> answers, bool pairing_pane_visible,
                                     bool pairing_pane_minimised = false);

// A name from a device or a host's list as the tray puts it into its sentences: control
// characters written out, and no longer than a pane's line holds, so that one name cannot push
// the rest of a pane off the screen.
std::string shown_name(std::string_view name);

// Whether the tray's own program file was replaced by the one the host runs: the host reports
// another fingerprint than the one this tray started with, and the file on disk now has the
// host's. Never without a recorded own fingerprint, a host's fingerprint or a snapshot.
bool program_replaced(const std::optional<std::string>& own, const std::optional<host::Snapshot>& snapshot,
                      const std::string& file_now);

}  // namespace corvane::tray
