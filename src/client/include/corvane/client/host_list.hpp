#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/client/key_mapping.hpp"
#include "corvane/client/scale.hpp"
#include "corvane/protocol/window_bodies.hpp"

// The hosts this client has paired with, in the order the window shows them (the host most
// recently paired or connected first), and their file hosts.json. The file holds each host's
// wake token, a credential: it belongs in the user's private client folder.
namespace corvane::client {

// A host's wake information, kept exactly as the host sent it.
using WakeInfo = protocol::WakeInfo;

// The user's choices for one host; an absent field means no choice, and the window's default
// applies.
struct HostSettings {
    std::optional<KeyMapping> key_mapping{};
    std::optional<Scale> scale{};
    std::optional<bool> fullscreen{};
    std::optional<bool> clipboard{};
    std::optional<bool> system_keys{};
    std::optional<bool> sound{};
    std::optional<bool> data_saver{};
    std::optional<bool> capture_for_games{};
    std::optional<bool> virtual_display{};
    std::optional<std::uint32_t> frame_rate{};  // frames a second
    std::optional<std::uint64_t> bitrate{};     // bits a second
    std::optional<std::uint32_t> resolution{};  // percent of the window's pixels each way
    std::optional<bool> hdr{};

    bool empty() const { return *this == HostSettings{}; }
    friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

struct HostEntry {
    std::string host_id{};  // the host's device id, 64 lower-case hex digits: the key of the list
    std::string name{};     // the host's own name
    std::string service_url{};
    std::optional<WakeInfo> wake{};
    std::optional<std::string> nickname{};  // the user's own name for the host
    std::optional<std::string> platform{};
    std::optional<std::uint64_t> last_connected{};  // Unix seconds
    HostSettings settings{};
    friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

using HostList = std::vector<HostEntry>;

// The nickname when it holds more than white space, else the host's name.
std::string_view display_name(const HostEntry& entry);

// Reads hosts.json strictly: any refusal makes the whole text unreadable, and the error names
// what was wrong ("duplicate field `name`", "missing field `host_id`", "trailing characters",
// "invalid type: map, expected a sequence", ...).
Result<HostList> parse_host_list(std::string_view text);

// The bytes of hosts.json: two-space indented JSON, keys in field order, absent fields and
// empty settings left out, no line end after the last bracket.
std::string host_list_to_json(std::span<const HostEntry> hosts);

// Adds the host, or refreshes its name and service URL keeping everything else, and moves it
// to the front; gives the front entry.
HostEntry& remember_host(HostList& hosts, std::string_view host_id, std::string_view name,
                         std::string_view service_url);

// Stamps the host's last connection (and its platform, when given) and moves it to the front;
// false when the host is not in the list.
bool mark_host_connected(HostList& hosts, std::string_view host_id, std::uint64_t unix_seconds,
                         std::optional<std::string_view> platform);

// Stores the host's wake information in its place; gives whether it changed.
bool set_host_wake(HostList& hosts, std::string_view host_id, const WakeInfo& wake);

// Removes every entry of the host; gives whether any was removed.
bool forget_host(HostList& hosts, std::string_view host_id);

// The one host that a typed text names: by its id, an id prefix of six or more characters, its
// display name or its name, in any letter case, blanks around ignored. None when no host or
// more than one matches.
const HostEntry* find_host(std::span<const HostEntry> hosts, std::string_view text);

}  // namespace corvane::client
