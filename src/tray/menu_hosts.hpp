#pragma once

#include <span>
#include <string>
#include <vector>

#include "corvane/client/host_list.hpp"

namespace corvane::tray {

// The client window's paired hosts, as the tray's menu offers them to open: "hosts.json" of the
// folder that the window's words name after "--state", else of the window's own client folder
// (the roaming application data's "Corvane/client"). Anything missing or unreadable gives an
// empty list, so the menu still opens. Read anew on every call.
std::vector<client::HostEntry> read_menu_hosts(std::span<const std::string> window_args);

}  // namespace corvane::tray
