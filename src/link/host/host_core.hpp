#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/link/device_id.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/signal.hpp"
#include "host/admission.hpp"
#include "host/hello_check.hpp"
#include "corvane/link/host_event.hpp"
#include "corvane/link/link_status.hpp"
#include "host/pairing_window.hpp"
#include "paths/path_message.hpp"

// The decisions of the host end of the link, without any I/O: who may stay in the room, which
// hello is welcomed, rejected or ignored, the pairing window and its requests, the admitted
// devices and their sessions. Each operation takes the current time and appends what it wants
// done to HostEffects: frames for the service, events for the run loop, timers to start, changes
// to the Mux, messages to devices' path tasks and sessions to close. Devices are named by their
// placeholder number and joiners by their peer id; the host link owns the Mux entries, inboxes
// and connections behind those ids, runs every operation under its one lock and carries the
// effects out. Tests drive the core directly with scripted frames and times.
namespace corvane::link {

// The clocks an operation looks at: the wall clock for hello time stamps and replay expiry, the
// monotonic clock for the pairing window.
struct HostNow {
    std::uint64_t unix_ms = 0;
    std::chrono::steady_clock::time_point monotonic;
};

// Frames the host sends to the service about one joiner.
struct KickFrame {
    PeerId peer{};
    friend bool operator==(const KickFrame&, const KickFrame&) = default;
};
struct AdmitFrame {
    PeerId peer{};
    friend bool operator==(const AdmitFrame&, const AdmitFrame&) = default;
};
struct MsgFrame {
    PeerId peer{};
    Signal signal;
    friend bool operator==(const MsgFrame&, const MsgFrame&) = default;
};
using HostFrame = std::variant<KickFrame, AdmitFrame, MsgFrame>;

// A message for the path task of the device under `placeholder`.
struct PathDelivery {
    std::uint64_t placeholder = 0;
    PathMessage message;
};

// A change to the Mux's table of admitted devices, each known there by its placeholder address.
struct MuxChange {
    enum class Kind : std::uint8_t {
        // Enter the device with its relay route to `relay_peer` (and give it a path inbox).
        Add,
        // Point the device's relay route at `relay_peer`, or at no route when it is none.
        Route,
        // Take the device out of the Mux (and drop its path inbox).
        Remove,
    };
    Kind kind = Kind::Add;
    std::uint64_t placeholder = 0;
    std::optional<PeerId> relay_peer;
    friend bool operator==(const MuxChange&, const MuxChange&) = default;
};

// Close the QUIC connection of the device's session with an application code (end_reason.hpp).
struct SessionClose {
    std::uint64_t placeholder = 0;
    std::uint64_t code = 0;
    std::string_view reason;
    friend bool operator==(const SessionClose&, const SessionClose&) = default;
};

// The timers of the host link; each fires once, after its delay, into HostCore::on_timer.
struct JoinerTimer {
    PeerId peer{};
};
struct ApprovalTimer {
    Nonce nonce{};
};
struct AdmissionTimer {
    std::uint64_t placeholder = 0;
};
struct WindowTimer {
    std::uint64_t generation = 0;
};
using HostTimer = std::variant<JoinerTimer, ApprovalTimer, AdmissionTimer, WindowTimer>;

struct TimerStart {
    std::chrono::nanoseconds delay{};
    HostTimer timer;
};

// Everything one operation asks the host link to do, each list in the order it must happen.
struct HostEffects {
    std::vector<SessionClose> closes;
    std::vector<HostFrame> frames;
    std::vector<HostEvent> events;
    std::vector<TimerStart> timers;
    std::vector<MuxChange> mux;
    std::vector<PathDelivery> path;
};

// One frame from the room, read and (for a hello) checked without the host's state.
namespace room {
struct Join {
    PeerId peer{};
};
struct Leave {
    PeerId peer{};
};
struct HelloFrom {
    PeerId peer{};
    std::expected<CheckedHello, HelloProblem> hello;
};
struct CandsFrom {
    PeerId peer{};
    Cands cands;
};
// A msg that is no Signal, or a Signal only a host sends: the sender is kicked.
struct Unwanted {
    PeerId peer{};
};
}  // namespace room

// std::monostate: a frame that asks nothing of the host (unreadable, "joined", a bad peer id).
using RoomInput = std::variant<std::monostate, room::Join, room::Leave, room::HelloFrom, room::CandsFrom, room::Unwanted>;

// The "data" of a joiner's msg frame read and, for a hello, checked for this host.
RoomInput read_room_msg(const PeerId& peer, const nlohmann::json& data, const DeviceId& host,
                        std::uint64_t now_unix_ms);

// One text frame of the service read for this host: joins and leaves, and a joiner's msg as
// read_room_msg reads it. Frames that are not the service's, and peers that are not 8 hex
// digits, ask nothing.
RoomInput read_room_frame(std::string_view text, const DeviceId& host, std::uint64_t now_unix_ms);

// The text the service receives for a frame.
std::string host_frame_text(const HostFrame& frame);

// The reject words of the host.
namespace reject_reason {
inline constexpr std::string_view kNotPaired = "not_paired";
inline constexpr std::string_view kPairingClosed = "pairing_closed";
inline constexpr std::string_view kBadPairing = "bad_pairing";
inline constexpr std::string_view kPairingContested = "pairing_contested";
inline constexpr std::string_view kNoSession = "no_session";
inline constexpr std::string_view kPairingDenied = "pairing_denied";
inline constexpr std::string_view kPairingTimeout = "pairing_timeout";
}  // namespace reject_reason

// The core's fixed settings, from the HostConfig.
struct HostCoreSettings {
    // This host's name as its welcomes carry it, at most 64 bytes.
    std::string host_name;
    // The service URL as pairing links carry it.
    std::string service_url;
    bool auto_approve_pairing = false;
    std::chrono::nanoseconds pairing_window = std::chrono::seconds(600);
    std::chrono::nanoseconds approval_wait = std::chrono::seconds(60);
    std::chrono::nanoseconds joiner_wait = std::chrono::seconds(5);
    std::chrono::nanoseconds admission_wait = std::chrono::seconds(30);
};

using PairedTable = std::map<DeviceId, std::string>;

// The host's last checks before an accepted device's session starts.
enum class SessionStart : std::uint8_t {
    // The session is the entry's and counted; older sessions of the device are closed.
    Started,
    // The host stopped: closed with code 4.
    Stopped,
    // A pairing device whose window closed or went to another device: closed with code 2.
    PairingClosed,
    // The device is not (or no longer) paired: closed with code 2.
    NotPaired,
    // The entry is gone (its admission was dropped meanwhile): nothing to close here.
    Gone,
};

// The paired table of (device id text, name) pairs: ids that are not 64 hex digits are skipped
// with a warning; a later duplicate replaces the earlier name.
PairedTable load_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices);

class HostCore {
public:
    HostCore(Identity identity, HostCoreSettings settings, PairedTable paired);

    // The room.
    void on_room_input(const RoomInput& input, const HostNow& now, HostEffects& out);
    void on_join(const PeerId& peer, HostEffects& out);
    void on_leave(const PeerId& peer, HostEffects& out);
    // The second look at a hello, with the result of check_hello.
    void on_hello(const PeerId& peer, const std::expected<CheckedHello, HelloProblem>& hello, const HostNow& now,
                  HostEffects& out);
    void on_cands(const PeerId& peer, const Cands& cands, HostEffects& out);
    // Kicks a joiner that is neither accepted nor waiting for a pairing answer.
    void kick_joiner(const PeerId& peer, HostEffects& out);
    // The service socket was lost: the room and every joiner in it are gone.
    void forget_room(HostEffects& out);

    void on_timer(const HostTimer& timer, const HostNow& now, HostEffects& out);

    // The pairing window. open_pairing gives the pairing link text (it carries the secret).
    std::string open_pairing(const HostNow& now, HostEffects& out);
    void close_pairing(const HostNow& now, HostEffects& out);
    void approve_pairing(std::string_view device_id, HostEffects& out);
    void deny_pairing(std::string_view device_id, const HostNow& now, HostEffects& out);

    // Replaces the paired table; open sessions of devices no longer in it are closed with code 2.
    void set_paired_devices(PairedTable paired, HostEffects& out);
    // Stops the link's admissions for good and closes every session with code 4. False when it
    // had already stopped.
    bool shutdown(HostEffects& out);

    // Removes the entry from the admissions and its address from the Mux.
    void drop_admission(std::uint64_t placeholder, HostEffects& out);

    // The accept path takes a QUIC connection for the entry: gives a copy of the entry and marks
    // it established, or none when there is no such entry or another attempt holds it.
    std::optional<AdmissionEntry> claim_admission(std::uint64_t placeholder);
    // The attempt that claimed the entry ended before its handshake began: another may come.
    void release_claim(std::uint64_t placeholder);
    // The session of an accepted device, whose key and control stream were checked: completes
    // its pairing, closes older sessions of the device with code 3, makes the session the
    // entry's and counts it; or closes the device's connection and says why not.
    SessionStart start_session(std::uint64_t placeholder, HostEffects& out);
    // The connection of the entry's session closed (whoever closed it): a resume no longer finds
    // the session, which still counts until end_session.
    void session_closed(std::uint64_t placeholder);
    // A session that start_session counted could not run after all: the entry leaves the
    // admissions, and with it the count (its Mux entry, as after end_session, goes a little later).
    void abandon_session(std::uint64_t placeholder);
    // A session attempt failed before it started: a device still in the room may dial again,
    // any other loses its admission.
    void fail_session(std::uint64_t placeholder, HostEffects& out);
    // A started session ended: its entry leaves the admissions, and with it the count (its Mux
    // entry goes a little later, so that the last packets of the close still find it). An
    // entry that is gone already changes nothing.
    void end_session(std::uint64_t placeholder);

    // Status; its session count is that of the entries whose session started and has not ended.
    // publish_status sends a Status event when the status differs from the last one sent
    // (the first call always sends).
    LinkStatus link_status(const HostNow& now) const;
    void publish_status(const HostNow& now, HostEffects& out);
    void set_service_connected(bool connected) { service_connected_ = connected; }
    void set_service_error(std::optional<std::string> error) { service_error_ = std::move(error); }

    // The newest entry of that device whose session's connection is open.
    const AdmissionEntry* find_live_session(const DeviceId& key) const;
    // The entry under that placeholder, or none.
    const AdmissionEntry* admission(std::uint64_t placeholder) const;

    const Identity& identity() const { return identity_; }
    const HostCoreSettings& settings() const { return settings_; }
    bool stopped() const { return stopped_; }
    const std::vector<AdmissionEntry>& admissions() const { return admissions_; }
    const PairedTable& paired() const { return paired_; }
    const std::optional<PairingWindow>& pairing_window() const { return window_; }
    // Whether the joiner is in the room, and whether its hello was accepted.
    std::optional<bool> joiner(const PeerId& peer) const;

private:
    struct ReplayEntry {
        Nonce nonce;
        std::uint64_t expiry;
    };

    bool ignores_hello_from(const PeerId& peer) const;
    std::optional<std::string_view> pairing_refusal(const CheckedHello& hello, const HostNow& now) const;
    bool claimant_admitted() const;
    void reject_hello(const PeerId& peer, const CheckedHello& hello, std::string_view reason, const HostNow& now,
                      HostEffects& out);
    bool is_replay(const CheckedHello& hello, const HostNow& now);
    void resume(const PeerId& peer, const CheckedHello& hello, HostEffects& out);
    void accept_for_pairing(const PeerId& peer, const CheckedHello& hello, std::string name, HostEffects& out);
    void admit_device(const PeerId& peer, const DeviceId& key, std::string name, bool pairing, const Nonce& nonce,
                      HostEffects& out);
    void send_reject(const PeerId& peer, const DeviceId& key, std::string_view reason, const Nonce& nonce,
                     HostEffects& out) const;
    void reject_pending_request(const PendingPairing& request, std::string_view reason, HostEffects& out) const;
    std::optional<PendingPairing> cancel_contested_window(const DeviceId& presenting);
    bool is_pending_peer(const PeerId& peer) const;
    // In the room, its hello not accepted, and not waiting for a pairing answer.
    bool is_waiting_joiner(const PeerId& peer) const;
    void release_entries_relayed_by(const std::optional<PeerId>& peer, HostEffects& out);
    AdmissionEntry* find(std::uint64_t placeholder);
    void close_session(AdmissionEntry& entry, std::uint64_t code, std::string_view reason, HostEffects& out);

    void on_joiner_timer(const JoinerTimer& timer, HostEffects& out);
    void on_approval_timer(const ApprovalTimer& timer, const HostNow& now, HostEffects& out);
    void on_admission_timer(const AdmissionTimer& timer, HostEffects& out);
    void on_window_timer(const WindowTimer& timer, const HostNow& now, HostEffects& out);

    const Identity identity_;
    const HostCoreSettings settings_;

    std::vector<AdmissionEntry> admissions_;
    std::optional<std::string> service_error_;
    std::optional<PairingWindow> window_;
    std::optional<LinkStatus> last_status_;
    PairedTable paired_;
    std::map<PeerId, bool> joiners_;
    std::map<DeviceId, std::deque<ReplayEntry>> replay_;
    std::uint64_t next_placeholder_ = 1;
    bool service_connected_ = false;
    bool stopped_ = false;
};

}  // namespace corvane::link
