/*
 * Holds the host's view of its room and decides who waits, who may pair, who is admitted and whose
 * session counts. Its methods change the tables and append frames, Mux changes, closes, timers and
 * events to a HostEffects for the caller to carry out; they do no input or output but logging. A
 * device passes from joiner through on_hello to an admission entry, and its connection then takes
 * that entry through claim_admission, start_session and end_session. Nothing here locks, so the
 * caller has to keep calls from overlapping.
 */
#include "host/host_core.hpp"

#include <algorithm>

#include "common/end_reason.hpp"
#include "common/random.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/device_name.hpp"
#include "corvane/link/pairing_link.hpp"
#include "identity/signed_hello.hpp"
#include "host/host_log.hpp"

namespace corvane::link {
namespace {

// At most this many remembered nonces per device; the oldest goes first.
constexpr std::size_t kReplayDepth = 64;
// A nonce is remembered for longer than a hello's time stamp is accepted either way, so a
// replayed hello is refused as replayed or as stale, never welcomed.
constexpr std::uint64_t kReplayKeepMs = 2 * kHelloClockWindowMs + 1;

}  // namespace

// One bad id costs only its own row. When an id occurs twice, the later name wins.
PairedTable load_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices) {
    PairedTable table;
    for (const auto& [id, name] : devices) {
        const auto key = parse_device_id(id);
        if (!key) {
            log::warn(kHostLog, "ignored a paired device with a malformed id");
            continue;
        }
        table.insert_or_assign(*key, name);
    }
    return table;
}

// Needs none of the core's state, so the signature check inside check_hello can run before the
// host is locked. A hello that fails the check is still passed on, with its problem, so that
// on_hello can log it and kick the sender.
RoomInput read_room_msg(const PeerId& peer, const nlohmann::json& data, const DeviceId& host,
                        std::uint64_t now_unix_ms) {
    const auto signal = signal_from_value(data);
    if (!signal) return room::Unwanted{peer};
    return std::visit(Overloaded{
                          [&](const Hello& hello) -> RoomInput {
                              return room::HelloFrom{peer, check_hello(hello, host, now_unix_ms)};
                          },
                          [&](const Cands& cands) -> RoomInput { return room::CandsFrom{peer, cands}; },
                          [&](const auto&) -> RoomInput { return room::Unwanted{peer}; },
                      },
                      *signal);
}

HostCore::HostCore(Identity identity, HostCoreSettings settings, PairedTable paired)
    : identity_(std::move(identity)), settings_(std::move(settings)), paired_(std::move(paired)) {}

// Three answers: none for a peer that is not in the room, false for one still waiting, true for
// one that was admitted.
std::optional<bool> HostCore::joiner(const PeerId& peer) const {
    const auto it = joiners_.find(peer);
    if (it == joiners_.end()) return std::nullopt;
    return it->second;
}

void HostCore::on_room_input(const RoomInput& input, const HostNow& now, HostEffects& out) {
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](const room::Join& join) { on_join(join.peer, out); },
                   [&](const room::Leave& leave) { on_leave(leave.peer, out); },
                   [&](const room::HelloFrom& hello) { on_hello(hello.peer, hello.hello, now, out); },
                   [&](const room::CandsFrom& cands) { on_cands(cands.peer, cands.cands, out); },
                   [&](const room::Unwanted& unwanted) { kick_joiner(unwanted.peer, out); },
               },
               input);
}

void HostCore::on_join(const PeerId& peer, HostEffects& out) {
    joiners_.insert_or_assign(peer, false);
    out.timers.push_back({settings_.joiner_wait, JoinerTimer{peer}});
}

void HostCore::on_leave(const PeerId& peer, HostEffects& out) {
    joiners_.erase(peer);
    // Only the request goes. The window stays open and claimed by the same device, which can
    // therefore rejoin and present its link again.
    if (is_pending_peer(peer)) {
        out.events.push_back(host_event::RequestGone{window_->pending->key.text()});
        window_->pending.reset();
    }
    release_entries_relayed_by(peer, out);
}

void HostCore::forget_room(HostEffects& out) {
    service_connected_ = false;
    joiners_.clear();
    if (window_ && window_->pending) {
        // The room is gone with the joiner in it: no reject can reach it.
        out.events.push_back(host_event::RequestGone{window_->pending->key.text()});
        window_->pending.reset();
    }
    release_entries_relayed_by(std::nullopt, out);
}

// Entries reached through `peer` (every entry when it is none) lose their relay route; those
// without a QUIC connection are dropped, as nothing can reach them any more.
void HostCore::release_entries_relayed_by(const std::optional<PeerId>& peer, HostEffects& out) {
    // A copy is walked because drop_admission erases from `admissions_`. The lookup by placeholder
    // below still succeeds, since each pass drops no entry but its own.
    const auto entries = admissions_;
    for (const auto& entry : entries) {
        if (peer && entry.relay_peer != peer) continue;
        find(entry.placeholder)->relay_peer.reset();
        out.mux.push_back({MuxChange::Kind::Route, entry.placeholder, std::nullopt});
        // An established entry stays: its connection may live on, and a later resume can give it a
        // new relay peer.
        if (!entry.established) drop_admission(entry.placeholder, out);
    }
}

void HostCore::on_cands(const PeerId& peer, const Cands& cands, HostEffects& out) {
    const auto it = std::ranges::find_if(admissions_, [&](const auto& entry) { return entry.relay_peer == peer; });
    // No entry is reached through this peer. It is kicked only if it is still waiting; for the
    // earlier peer of a resumed device, already marked admitted, the candidates are just dropped.
    if (it == admissions_.end()) {
        kick_joiner(peer, out);
        return;
    }
    out.path.push_back({it->placeholder, Signal{cands}});
}

bool HostCore::is_waiting_joiner(const PeerId& peer) const {
    // An empty optional does not equal false, so a peer that is not in the room is not a waiting
    // one. A peer whose pairing request awaits approval is excluded too: the approval timer
    // governs it.
    return joiner(peer) == false && !is_pending_peer(peer);
}

void HostCore::kick_joiner(const PeerId& peer, HostEffects& out) {
    if (!is_waiting_joiner(peer)) return;
    // The peer stays in `joiners_` until its leave arrives.
    out.frames.push_back(KickFrame{peer});
}

bool HostCore::is_pending_peer(const PeerId& peer) const {
    return window_ && window_->pending && window_->pending->peer == peer;
}

bool HostCore::ignores_hello_from(const PeerId& peer) const {
    return stopped_ || !is_waiting_joiner(peer);
}

void HostCore::on_hello(const PeerId& peer, const std::expected<CheckedHello, HelloProblem>& checked,
                        const HostNow& now, HostEffects& out) {
    if (!checked) {
        log::debug(kHostLog, "ignored a hello ({})", hello_problem_name(checked.error()));
        kick_joiner(peer, out);
        return;
    }
    const auto& hello = *checked;
    // Dropped without a kick: a second hello from an admitted or pending peer must not cost it its
    // place.
    if (ignores_hello_from(peer)) return;

    const bool paired = paired_.contains(hello.key);
    if (!paired) {
        // Refusal comes before the replay check, so nonces are remembered only for paired devices
        // and for those with a valid pairing proof; other keys add nothing to `replay_`.
        if (const auto refusal = pairing_refusal(hello, now)) {
            reject_hello(peer, hello, *refusal, now, out);
            return;
        }
    }
    if (is_replay(hello, now)) {
        log::warn(kHostLog, "ignored a replayed hello");
        kick_joiner(peer, out);
        return;
    }
    auto name = clean_device_name(hello.name);
    // Tested before `paired`, so a resume never turns into a fresh admission: without a live
    // session it is rejected, and the device has to send a hello without the flag.
    if (hello.resume) {
        resume(peer, hello, out);
    } else if (paired) {
        admit_device(peer, hello.key, std::move(name), false, hello.nonce, out);
    } else {
        accept_for_pairing(peer, hello, std::move(name), out);
    }
}

// Why an unpaired device may not pair now, or none when its hello is accepted for pairing.
std::optional<std::string_view> HostCore::pairing_refusal(const CheckedHello& hello, const HostNow& now) const {
    if (!hello.proof) return reject_reason::kNotPaired;
    if (!window_) return reject_reason::kPairingClosed;
    const bool open = now.monotonic < window_->deadline;
    // The deadline alone does not end a contest, because a window stays while its request waits.
    // If A's request is pending after the deadline, B with a valid proof is contested, while A
    // itself, presenting the link again, gets kPairingClosed further down.
    const bool contested =
        window_->claimed_by && *window_->claimed_by != hello.key && (open || window_->pending.has_value());
    const auto expected = pairing_proof(window_->secret.view(), identity_.device_id(), hello.key);
    // Compared in constant time: the time taken must not tell a guesser how much of it was right.
    const bool matches = equal_in_constant_time(expected, *hello.proof);
    // The proof is judged before the contest, so a wrong one can never cancel another device's
    // window.
    if (!matches) return open ? reject_reason::kBadPairing : reject_reason::kPairingClosed;
    // Once the claimant was admitted, a second device is turned away with kPairingClosed, which
    // leaves the window in place; start_session still needs it to complete the claimant's pairing.
    if (contested) return claimant_admitted() ? reject_reason::kPairingClosed : reject_reason::kPairingContested;
    if (!open) return reject_reason::kPairingClosed;
    return std::nullopt;
}

bool HostCore::claimant_admitted() const {
    if (!window_ || !window_->claimed_by) return false;
    return std::ranges::any_of(
        admissions_, [&](const auto& entry) { return entry.pairing && entry.key == *window_->claimed_by; });
}

void HostCore::reject_hello(const PeerId& peer, const CheckedHello& hello, std::string_view reason,
                            const HostNow& now, HostEffects& out) {
    log::info(kHostLog, "rejected device {} ({})", short_id(hello.key), reason);
    const bool contested = reason == reject_reason::kPairingContested;
    std::optional<PendingPairing> handed_back;
    // The window goes before the answers are queued. The request handed back is none if the
    // claimant's own had already ended; otherwise that device is rejected as well, after the one
    // that presented the link second.
    if (contested) handed_back = cancel_contested_window(hello.key);
    send_reject(peer, hello.key, reason, hello.nonce, out);
    if (handed_back) reject_pending_request(*handed_back, reject_reason::kPairingContested, out);
    if (contested) publish_status(now, out);
}

// A second device with a valid proof means the link reached someone it was not meant for:
// nobody pairs through this window any more.
std::optional<PendingPairing> HostCore::cancel_contested_window(const DeviceId& presenting) {
    log::warn(kHostLog, "device {} presented a pairing link another device had claimed: pairing cancelled",
              short_id(presenting));
    // Moved out first, since the reset destroys the window with its request.
    auto pending = std::move(window_->pending);
    window_.reset();
    return pending;
}

// Also records the nonce when it is new, so it may be asked once per hello. The keep time is
// 240,001 ms: a hello stamped 120,000 ms ahead and taken at time T passes the clock check until T
// + 240,000, and its nonce is erased at T + 240,001, when the distance is 120,001 and the hello is
// stale.
bool HostCore::is_replay(const CheckedHello& hello, const HostNow& now) {
    auto& queue = replay_[hello.key];
    std::erase_if(queue, [&](const ReplayEntry& entry) { return entry.expiry <= now.unix_ms; });
    if (std::ranges::any_of(queue, [&](const ReplayEntry& entry) { return entry.nonce == hello.nonce; })) return true;
    if (queue.size() >= kReplayDepth) queue.pop_front();
    queue.push_back({hello.nonce, now.unix_ms + kReplayKeepMs});
    return false;
}

void HostCore::resume(const PeerId& peer, const CheckedHello& hello, HostEffects& out) {
    const auto* live = find_live_session(hello.key);
    if (!live) {
        send_reject(peer, hello.key, reject_reason::kNoSession, hello.nonce, out);
        return;
    }
    log::info(kHostLog, "device {} rejoined its session", short_id(hello.key));
    auto& entry = *find(live->placeholder);
    // The placeholder stays, so the QUIC connection goes on under the same address and only the
    // route behind it changes. When the earlier peer leaves later, the entry no longer matches it
    // and keeps the new route.
    entry.relay_peer = peer;
    out.mux.push_back({MuxChange::Kind::Route, entry.placeholder, peer});
    joiners_.insert_or_assign(peer, true);
    out.frames.push_back(AdmitFrame{peer});
    out.frames.push_back(MsgFrame{peer, sign_welcome(identity_, hello.key, settings_.host_name, hello.nonce)});
    out.path.push_back({entry.placeholder, SendCandsRequest{}});
}

void HostCore::accept_for_pairing(const PeerId& peer, const CheckedHello& hello, std::string name,
                                  HostEffects& out) {
    // The window exists here, because pairing_refusal gives a reason when there is none.
    window_->claimed_by = hello.key;
    if (settings_.auto_approve_pairing) {
        admit_device(peer, hello.key, std::move(name), true, hello.nonce, out);
        return;
    }
    // A replaced request is the same device's, sent through another peer: a different key would
    // have been contested. Its RequestGone has to be queued before the new PairingRequest, as both
    // carry the same device id and the reverse order would withdraw the new request.
    auto replaced = std::exchange(window_->pending, PendingPairing{hello.key, name, hello.nonce, peer});
    if (replaced) reject_pending_request(*replaced, reject_reason::kPairingClosed, out);
    out.events.push_back(
        host_event::PairingRequest{hello.key.text(), std::move(name), pairing_code(identity_.device_id(), hello.key)});
    log::info(kHostLog, "device {} asks to pair: waiting for approval", short_id(hello.key));
    // Keyed by the nonce, so the timer of a replaced request does not end the one that took its
    // place.
    out.timers.push_back({settings_.approval_wait, ApprovalTimer{hello.nonce}});
}

void HostCore::admit_device(const PeerId& peer, const DeviceId& key, std::string name, bool pairing,
                            const Nonce& nonce, HostEffects& out) {
    // Counted up and never reused, so a late timer or connection cannot reach another device's
    // entry. One device may hold several entries until start_session closes its older sessions.
    const std::uint64_t placeholder = next_placeholder_++;
    out.mux.push_back({MuxChange::Kind::Add, placeholder, peer});
    admissions_.push_back(AdmissionEntry{.placeholder = placeholder,
                                         .name = std::move(name),
                                         .key = key,
                                         .pairing = pairing,
                                         .relay_peer = peer});
    // Marked as admitted, which keeps the joiner timer from kicking it and further hellos from
    // being answered.
    joiners_.insert_or_assign(peer, true);
    log::info(kHostLog, "welcomed device {}{}", short_id(key), pairing ? " (pairing)" : "");
    out.frames.push_back(AdmitFrame{peer});
    out.frames.push_back(MsgFrame{peer, sign_welcome(identity_, key, settings_.host_name, nonce)});
    out.timers.push_back({settings_.admission_wait, AdmissionTimer{placeholder}});
}

void HostCore::send_reject(const PeerId& peer, const DeviceId& key, std::string_view reason, const Nonce& nonce,
                           HostEffects& out) const {
    // The answer goes before the kick, since a peer already out of the room could not receive it.
    out.frames.push_back(MsgFrame{peer, sign_reject(identity_, key, reason, nonce)});
    out.frames.push_back(KickFrame{peer});
}

// The caller has already taken the request out of the window; this only tells the run loop and the
// device.
void HostCore::reject_pending_request(const PendingPairing& request, std::string_view reason,
                                      HostEffects& out) const {
    out.events.push_back(host_event::RequestGone{request.key.text()});
    send_reject(request.peer, request.key, reason, request.nonce, out);
}

// Timers are not withdrawn when their cause ends. Each handler looks up its peer, nonce,
// placeholder or generation again and leaves the tables alone when that has moved on.
void HostCore::on_timer(const HostTimer& timer, const HostNow& now, HostEffects& out) {
    std::visit(Overloaded{
                   [&](const JoinerTimer& joiner) { on_joiner_timer(joiner, out); },
                   [&](const ApprovalTimer& approval) { on_approval_timer(approval, now, out); },
                   [&](const AdmissionTimer& admission) { on_admission_timer(admission, out); },
                   [&](const WindowTimer& window) { on_window_timer(window, now, out); },
               },
               timer);
}

void HostCore::on_joiner_timer(const JoinerTimer& timer, HostEffects& out) {
    if (!is_waiting_joiner(timer.peer)) return;
    log::debug(kHostLog, "kicked a joiner without an accepted hello");
    out.frames.push_back(KickFrame{timer.peer});
}

void HostCore::on_approval_timer(const ApprovalTimer& timer, const HostNow& now, HostEffects& out) {
    if (window_ && window_->pending && window_->pending->nonce == timer.nonce) {
        const auto request = std::move(*window_->pending);
        window_->pending.reset();
        log::info(kHostLog, "pairing request timed out");
        reject_pending_request(request, reject_reason::kPairingTimeout, out);
    }
    // Published even when no request ended, because the window's deadline may have passed since
    // the last status.
    publish_status(now, out);
}

void HostCore::on_admission_timer(const AdmissionTimer& timer, HostEffects& out) {
    const auto* entry = find(timer.placeholder);
    if (!entry || entry->established) return;
    drop_admission(timer.placeholder, out);
}

void HostCore::on_window_timer(const WindowTimer& timer, const HostNow& now, HostEffects& out) {
    // A window whose request still waits stays until that request ends; only pairing_open goes.
    if (window_ && window_->generation == timer.generation && !window_->pending) window_.reset();
    publish_status(now, out);
}

std::string HostCore::open_pairing(const HostNow& now, HostEffects& out) {
    PairingWindow window;
    fill_random(window.secret.writable());
    // Tells this window's timer from those of earlier windows, which still fire and must not end
    // this one.
    window.generation = random_u64();
    window.deadline = now.monotonic + settings_.pairing_window;
    auto replaced = std::exchange(window_, std::move(window));
    if (replaced && replaced->pending) reject_pending_request(*replaced->pending, reject_reason::kPairingClosed, out);
    replaced.reset();
    out.timers.push_back({settings_.pairing_window, WindowTimer{window_->generation}});
    publish_status(now, out);
    return pairing_link_text(identity_.device_id(), window_->secret.view(), settings_.service_url,
                             settings_.host_name);
}

void HostCore::close_pairing(const HostNow& now, HostEffects& out) {
    if (window_) {
        // The request is taken out and the window is gone before the reject is queued, so nothing
        // is left to approve.
        const auto pending = std::move(window_->pending);
        window_.reset();
        if (pending) reject_pending_request(*pending, reject_reason::kPairingClosed, out);
    }
    publish_status(now, out);
}

void HostCore::approve_pairing(std::string_view device_id, HostEffects& out) {
    const auto key = parse_device_id(device_id);
    if (!key || !window_ || !window_->pending || window_->pending->key != *key) return;
    auto request = std::move(*window_->pending);
    // The window itself stays, claimed by this device: start_session looks for that claim and
    // refuses the connection with PairingClosed if the window has gone by then.
    window_->pending.reset();
    // A joiner that left takes its request with it; the device has to present the link again.
    if (!joiners_.contains(request.peer)) return;
    log::info(kHostLog, "pairing with {} approved", short_id(request.key));
    admit_device(request.peer, request.key, std::move(request.name), true, request.nonce, out);
}

void HostCore::deny_pairing(std::string_view device_id, const HostNow& now, HostEffects& out) {
    const auto key = parse_device_id(device_id);
    if (!key || !window_ || !window_->pending || window_->pending->key != *key) return;
    const auto request = std::move(*window_->pending);
    // Unlike an approval, a denial ends the whole window, so the same link cannot be presented
    // again.
    window_.reset();
    log::info(kHostLog, "pairing with {} denied", short_id(request.key));
    reject_pending_request(request, reject_reason::kPairingDenied, out);
    publish_status(now, out);
}

void HostCore::set_paired_devices(PairedTable paired, HostEffects& out) {
    for (auto& entry : admissions_) {
        // Acts on entries whose session started. One that is still connecting is judged against
        // the new table in start_session.
        if (!paired.contains(entry.key)) close_session(entry, kCloseNotPaired, "no longer paired", out);
    }
    paired_ = std::move(paired);
}

bool HostCore::shutdown(HostEffects& out) {
    if (stopped_) return false;
    // From now on hellos are ignored and start_session refuses. The entries stay until their
    // sessions end.
    stopped_ = true;
    window_.reset();
    for (auto& entry : admissions_) close_session(entry, kCloseHostShutdown, "host shut down", out);
    return true;
}

// The pointer is into `admissions_` and holds only until an entry is added or erased.
AdmissionEntry* HostCore::find(std::uint64_t placeholder) {
    const auto it = std::ranges::find(admissions_, placeholder, &AdmissionEntry::placeholder);
    return it == admissions_.end() ? nullptr : &*it;
}

const AdmissionEntry* HostCore::admission(std::uint64_t placeholder) const {
    const auto it = std::ranges::find(admissions_, placeholder, &AdmissionEntry::placeholder);
    return it == admissions_.end() ? nullptr : &*it;
}

// Closing a closed connection changes nothing, so a session is closed however often this asks.
void HostCore::close_session(AdmissionEntry& entry, std::uint64_t code, std::string_view reason, HostEffects& out) {
    if (!entry.session) return;
    entry.closed = true;
    out.closes.push_back({entry.placeholder, code, reason});
}

// Takes the placeholder by value because the erase ends the entry it came from. The Mux entry goes
// with it, while end_session leaves that one to its caller.
void HostCore::drop_admission(std::uint64_t placeholder, HostEffects& out) {
    std::erase_if(admissions_, [&](const AdmissionEntry& entry) { return entry.placeholder == placeholder; });
    out.mux.push_back({MuxChange::Kind::Remove, placeholder, std::nullopt});
}

std::optional<AdmissionEntry> HostCore::claim_admission(std::uint64_t placeholder) {
    auto* entry = find(placeholder);
    if (!entry || entry->established) return std::nullopt;
    entry->established = true;
    // A copy, which the accept path can use outside the lock while the entry changes or goes.
    return *entry;
}

void HostCore::release_claim(std::uint64_t placeholder) {
    if (auto* entry = find(placeholder)) entry->established = false;
}

SessionStart HostCore::start_session(std::uint64_t placeholder, HostEffects& out) {
    auto* entry = find(placeholder);
    if (!entry) return SessionStart::Gone;
    // The connection is closed through the entry, as a session of its own would be.
    const auto refuse = [&](std::uint64_t code, std::string_view reason, SessionStart why) {
        out.closes.push_back({placeholder, code, reason});
        return why;
    };
    if (stopped_) return refuse(kCloseHostShutdown, "host shut down", SessionStart::Stopped);
    // A device admitted through the window becomes paired only here, with its connection up, and
    // only while the window is still claimed by it. Resetting the window uses up the link; the
    // insert makes the paired check below pass.
    if (entry->pairing && !paired_.contains(entry->key)) {
        if (!window_ || window_->claimed_by != entry->key) {
            return refuse(kCloseNotPaired, "pairing closed", SessionStart::PairingClosed);
        }
        window_.reset();
        paired_.insert_or_assign(entry->key, entry->name);
        log::info(kHostLog, "paired device {}", short_id(entry->key));
        out.events.push_back(host_event::Paired{hex_encode(entry->key.bytes()), entry->name});
    }
    if (!paired_.contains(entry->key)) return refuse(kCloseNotPaired, "not paired", SessionStart::NotPaired);
    // At most one session per device stays live. Entries of the same key that have no session yet
    // are left alone by close_session.
    for (auto& other : admissions_) {
        if (other.placeholder == placeholder || other.key != entry->key) continue;
        close_session(other, kCloseReplaced, "replaced by a newer session", out);
    }
    entry->session = true;
    return SessionStart::Started;
}

void HostCore::session_closed(std::uint64_t placeholder) {
    // The entry remains, so its session is still counted until end_session, but find_live_session
    // skips it.
    if (auto* entry = find(placeholder)) entry->closed = true;
}

void HostCore::abandon_session(std::uint64_t placeholder) { end_session(placeholder); }

void HostCore::fail_session(std::uint64_t placeholder, HostEffects& out) {
    auto* entry = find(placeholder);
    if (!entry) return;
    // While the relay still reaches the device, the entry is only unclaimed, and the device may
    // connect again under the same placeholder. Without a relay peer it is dropped.
    if (entry->relay_peer) {
        entry->established = false;
        return;
    }
    drop_admission(placeholder, out);
}

void HostCore::end_session(std::uint64_t placeholder) {
    std::erase_if(admissions_, [&](const AdmissionEntry& entry) { return entry.placeholder == placeholder; });
}

LinkStatus HostCore::link_status(const HostNow& now) const {
    const auto sessions = static_cast<std::uint32_t>(std::ranges::count_if(admissions_, &AdmissionEntry::session));
    // Whether pairing is open is worked out from the clock, so the status can change with no call
    // in between; the timer handlers publish it for that reason.
    return {service_error_, service_connected_, window_ && now.monotonic < window_->deadline, sessions};
}

void HostCore::publish_status(const HostNow& now, HostEffects& out) {
    auto status = link_status(now);
    // An unchanged status sends nothing, so callers may publish after each step without checking
    // first.
    if (last_status_ == status) return;
    last_status_ = status;
    out.events.push_back(host_event::Status{std::move(status)});
}

const AdmissionEntry* HostCore::find_live_session(const DeviceId& key) const {
    // Searched from the newest entry back, as entries are appended in the order of admission.
    for (auto it = admissions_.rbegin(); it != admissions_.rend(); ++it) {
        if (it->key == key && it->live()) return &*it;
    }
    return nullptr;
}

}  // namespace corvane::link
