#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/host/control_records.hpp"
#include "corvane/host/settings.hpp"

namespace corvane::host {

// The host's state as a control pipe reply carries it, cut to what the caller may see. A
// default Snapshot is the empty one given to callers who may see nothing: every text and list
// empty, every optional part absent, every flag false, `sessions` 0 and every choice off.
struct Snapshot {
    std::string host_name{};
    std::string device_id{};
    std::string service_url{};
    bool as_service = false;
    std::string program{};  // written only when not empty
    bool service_connected = false;
    std::optional<std::string> service_error{};
    std::uint32_t sessions = 0;
    bool pairing_open = false;
    std::string source{};
    std::string input{};
    std::optional<SessionInfo> session{};
    std::vector<Device> paired{};  // written also when empty
    bool may_manage = false;
    std::optional<std::string> pairing_link{};  // only for a caller who may manage the host
    std::optional<Request> request{};           // likewise
    std::vector<std::string> log{};             // likewise; written only when not empty
    Settings settings{};
    bool can_cover = false;
    std::optional<std::string> privacy_problem{};
    // Why the paired list in force is not the one kept: the pairings that could not be saved, in
    // one sentence. Each such device carries its own `not_saved` too; this is for readers that
    // know no mark on a device.
    std::optional<std::string> paired_problem{};

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The state given to a caller who may see nothing.
inline Snapshot empty_snapshot() { return Snapshot{}; }

// The compact JSON object, members in declaration order, conditional ones left out as noted.
std::string write_snapshot(const Snapshot& snapshot);

// One Snapshot object followed only by JSON white space.
Result<Snapshot> read_snapshot(std::string_view text);

}  // namespace corvane::host
