#pragma once

#include <optional>
#include <span>
#include <string>

#include "corvane/client/client_files.hpp"
#include "corvane/client/host_list.hpp"

// hosts.json in the client folder: the paired hosts as the window starts with them, and every
// change saved at once.
namespace corvane::client {

inline constexpr std::string_view kHostListFile = "hosts.json";

struct LoadedHosts {
    HostList hosts{};
    // For the host list when the file could not be read as a list.
    std::optional<std::string> notice{};
    // Whether the list may be saved over the file. False while the file is there but was neither
    // read nor set aside: it may still hold pairings, and a save would lose them.
    bool writable = true;
};

// The hosts in file order; none without a file. A file that is no list is logged, set aside as
// "hosts.json.unreadable" (so that the next save never overwrites the pairings it may still
// hold) and the list starts empty, with a notice that says so. A file that cannot be read (no
// access) or set aside is left as it is, with a notice, and the list is not writable.
LoadedHosts load_host_list(const ClientFiles& files);

// Writes the whole list; a failure is logged and given back.
std::expected<void, PlatformError> save_host_list(const ClientFiles& files, std::span<const HostEntry> hosts);

}  // namespace corvane::client
