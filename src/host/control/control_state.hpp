#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/control_ports.hpp"
#include "control/snapshot.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/host/recent_log.hpp"
#include "corvane/host/saved_devices.hpp"

namespace corvane::host {

// The fixed facts about the running host, filled by the run loop before the pipe starts.
struct HostInfo {
    std::string host_name{};
    std::string device_id{};    // 64 lower-case hex digits of the host's public key
    std::string service_url{};
    std::string source{};       // "display" or "test-pattern"
    std::string input{};        // "inject", "move-only" or "dry-run"
    std::string program{};      // the program file's fingerprint; empty when unknown
    bool as_service = false;    // the host runs as the system account, as the service starts it
};

// The pairing request that waits for an answer; at most one, a new one replaces the old.
struct PendingRequest {
    std::string device_id{};
    std::string name{};
    std::string code{};
    std::chrono::steady_clock::time_point since{};
};

// What the control pipe asks of the run loop.
namespace run_loop_request {
struct Forget {  // forget that paired device: remove its records from paired.json and save it
    std::string device_id{};
    // Told whether the list was saved, when someone waits to answer with it.
    std::optional<Sender<Status>> saved{};
    friend bool operator==(const Forget& a, const Forget& b) { return a.device_id == b.device_id; }
};
struct Quit {  // end the host
    friend bool operator==(const Quit&, const Quit&) = default;
};
struct Restart {  // end the host and start the program again with the same arguments
    friend bool operator==(const Restart&, const Restart&) = default;
};
}  // namespace run_loop_request

using RunLoopRequest = std::variant<run_loop_request::Forget, run_loop_request::Quit, run_loop_request::Restart>;

// Hands a request to the run loop without waiting (the sending end of an unbounded channel); a
// request the run loop can no longer take is dropped without a word.
using RunLoopSender = std::function<void(RunLoopRequest)>;

// How long a pending request is shown before it counts as gone.
inline constexpr std::chrono::seconds kRequestLifetime{60};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The paired devices the host holds but could not write to paired.json, which hold only until the
// host ends: why each is not saved, by its id, in a sentence that names it; and the same of them
// all in one sentence, for readers that know no mark on a device.
struct UnsavedPairings {
    std::map<std::string, std::string, std::less<>> notes{};
    std::optional<std::string> problem{};
};

// What a ControlState works with besides its own records.
struct ControlPorts {
    std::shared_ptr<ControlLink> link{};
    // A second handle on the session in the run loop's session slot, taken under the slot's
    // lock (released before this returns), or none.
    std::function<std::shared_ptr<ControlSession>()> current_session = [] { return std::shared_ptr<ControlSession>(); };
    std::shared_ptr<PrivacyControl> privacy{};
    RunLoopSender run_loop = [](RunLoopRequest) {};
    bool host_is_admin = false;  // the host process is an administrator
    RecentLog* recent_log = &host::recent_log();
    SteadyClock now = [] { return std::chrono::steady_clock::now(); };
};

// The state the run loop and every control pipe connection share. The info and the ports never
// change; one lock guards the paired list and its marks, the pairing link and the pending
// request, and is held only for short work that does not fail.
class ControlState {
public:
    ControlState(HostInfo info, ControlPorts ports);

    const HostInfo& info() const { return info_; }
    bool host_is_admin() const { return ports_.host_is_admin; }
    ControlLink& link() const { return *ports_.link; }
    PrivacyControl& privacy() const { return *ports_.privacy; }
    std::shared_ptr<ControlSession> current_session() const { return ports_.current_session(); }
    void send_to_run_loop(RunLoopRequest request) const { ports_.run_loop(std::move(request)); }

    // Replaces the paired list with copies of the records, those the host could not save marked
    // so (none by default).
    void set_paired_list(const std::vector<SavedDevice>& devices, UnsavedPairings unsaved = {});
    // Replaces the pairing link; the pending request stays.
    void set_pairing_link(std::string link);
    // Stores a new pending request from now on, replacing any earlier one.
    void set_pending_request(std::string device_id, std::string name, std::string code);
    // Drops the pending request when it is that device's (byte for byte).
    void clear_pending_request(std::string_view device_id);

    // The pipe's `begin_pairing`: the new link replaces the old one and the request is dropped.
    void pairing_opened(std::string link);
    // The pipe's `cancel_pairing`: link and request are dropped.
    void pairing_closed();
    // The pipe's `forget`: every record of that device leaves the paired list.
    void forget_device(std::string_view device_id);

    // The host's state for a caller who may, or may not, manage the host. Drops a request that
    // has waited 60 s and a pairing link whose window has closed, for every later caller too.
    Snapshot build_snapshot(bool may_manage);

private:
    const HostInfo info_;
    const ControlPorts ports_;

    std::mutex mutex_;
    std::vector<SavedDevice> paired_;
    UnsavedPairings unsaved_;
    std::optional<std::string> pairing_link_;
    std::optional<PendingRequest> request_;
};

// The control state of a running host, with an empty paired list, no pairing link and no
// request; it lives as long as the run loop or a pipe connection holds it.
std::shared_ptr<ControlState> new_control_state(HostInfo info, ControlPorts ports);

}  // namespace corvane::host
