#pragma once

#include <memory>

#include "corvane/platform/ui_loop.hpp"
#include "corvane/update/update_state.hpp"

namespace corvane::tray {

// Starts the icon tray's self-update thread "corvane-self-update": a look at the update feed now
// and every 6 hours, an install when the host has no session or the person asks, and then the
// tray's restart message. None, and no thread, for a build without an update source, a program
// whose path is unknown or whose file has another name, or a thread that cannot start; the
// tray then shows no update line.
std::shared_ptr<update::UpdateState> start_tray_update_check(std::shared_ptr<platform::UiPoster> poster);

}  // namespace corvane::tray
