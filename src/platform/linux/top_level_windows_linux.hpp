#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "corvane/platform/top_level_windows.hpp"

namespace corvane::platform {

// How long the X11 windows wait on other programs.
struct X11WindowTimes {
    // A program that has not answered a ping (_NET_WM_PING) within this counts as hung.
    std::chrono::milliseconds ping_wait{1000};
    // The window manager carries out minimising, restoring and activating on its own time; the
    // calls wait this long at most for it, so that what the host reads next is already true.
    std::chrono::milliseconds manager_wait{1000};
};

// The managed windows of the X server `display_name` names (DISPLAY when empty). The connection
// opens on first use and again after it failed.
std::shared_ptr<TopLevelWindows> x11_top_level_windows(std::string display_name = {}, X11WindowTimes times = {});

}  // namespace corvane::platform
