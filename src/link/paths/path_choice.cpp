/*
 * Keeps the path state of one session and turns each input into queued actions. Every step that
 * changes something fills actions_, and take_actions() hands the queue to the caller, so nothing
 * is sent from here. Rounds and incoming probes fill peer_candidates_, send_probe() notes each
 * probe in pending_, and a matching answer updates last_heard_, from which check_direct_path()
 * judges the path. Time comes in only through `now`.
 */
#include "paths/path_choice.hpp"

#include <algorithm>

#include "corvane/base/log.hpp"
#include "paths/candidate_address.hpp"

namespace corvane::link {
namespace {

constexpr std::string_view kPathLog = "vererav::path";
constexpr std::size_t kMaxPeerCandidates = 16;

bool contains(const std::vector<SocketAddress>& list, const SocketAddress& address) {
    return std::ranges::find(list, address) != list.end();
}

}  // namespace

// A value outside the enum leaves the switch and ranks with the relay, at 9.
int path_rank(PathKind kind) {
    switch (kind) {
        case PathKind::Loopback: return 0;
        case PathKind::DirectLocal: return 1;
        case PathKind::DirectIpv6: return 2;
        case PathKind::DirectInternet: return 3;
        case PathKind::Relay: return 9;
    }
    return 9;
}

// The probing window starts closed, as now < probe_until_ is false, until a round or a new peer
// address opens it.
PathChooser::PathChooser(PathKeys keys, bool allow_loopback, PathTimes times, Clock::time_point now)
    : keys_(std::move(keys)),
      allow_loopback_(allow_loopback),
      times_(times),
      probe_until_(now),
      next_heartbeat_(now),
      next_round_(now + times.round_interval) {}

PathActions PathChooser::start(Clock::time_point now, std::span<const SocketAddress> own) {
    if (!own.empty()) make_cands(now, own);
    return take_actions();
}

PathActions PathChooser::on_tick(Clock::time_point now, std::span<const SocketAddress> own) {
    check_path_health(now, own);
    return take_actions();
}

PathActions PathChooser::send_cands(Clock::time_point now, std::span<const SocketAddress> own) {
    // Sends a round even when `own` is empty, unlike start() and the timed rounds.
    make_cands(now, own);
    return take_actions();
}

PathActions PathChooser::on_cands(Clock::time_point now, const Signal& signal, std::span<const SocketAddress> own) {
    const auto verified = verify_cands(keys_.cands_key.view(), keys_.peer_role, signal);
    if (!verified) {
        log::debug(kPathLog, "ignored a cands without a valid MAC");
        return {};
    }
    // An old or repeated round: the service may deliver one twice.
    if (peer_round_ && verified->round <= *peer_round_) return {};
    // Set only after the MAC check, so a forged round can't raise the mark and shut out real ones.
    // With 4 stored, rounds 3 and 4 are dropped and 5 is taken.
    peer_round_ = verified->round;

    std::vector<SocketAddress> fresh;
    for (const auto& text : verified->list) {
        const auto address = parse_candidate_text(text);
        if (address && usable_candidate(*address, allow_loopback_)) fresh.push_back(*address);
    }
    // Addresses the peer no longer lists, or that only its probes showed, stay behind the new ones.
    for (const auto& old : peer_candidates_) {
        // With 14 fresh addresses, at most two old ones stay, the earliest in the old list.
        if (!contains(fresh, old) && fresh.size() < kMaxPeerCandidates) fresh.push_back(old);
    }
    peer_candidates_ = std::move(fresh);
    probe_until_ = now + times_.probing_after_round;

    // The gap keeps the two ends from answering each other's rounds without end: with 2 s, a
    // peer's reply 100 ms after our round draws no further one.
    if ((!last_cands_sent_ || now - *last_cands_sent_ >= times_.round_answer_gap) && !own.empty()) {
        make_cands(now, own);
    }
    // Probes the new candidates now instead of at the next tick.
    check_path_health(now, own);
    return take_actions();
}

PathActions PathChooser::on_probe_datagram(Clock::time_point now, const SocketAddress& source, ByteView bytes) {
    const auto message = verify_probe(keys_.receiving_key.view(), keys_.receiving_id, bytes);
    if (!message || !usable_candidate(source, allow_loopback_)) return {};
    if (message->type == ProbeType::Answer) {
        on_answer(now, source, message->sequence);
    } else {
        on_probe(now, source, message->sequence);
    }
    return take_actions();
}

void PathChooser::make_cands(Clock::time_point now, std::span<const SocketAddress> own) {
    std::vector<std::string> texts;
    texts.reserve(own.size());
    for (const auto& address : own) texts.push_back(address.to_string());
    // Raised before use, so the first round is 1 and later ones are higher; on_cands() at the peer
    // drops a number it has already reached.
    ++round_;
    actions_.emplace_back(std::in_place_type<SendCands>,
                          link::make_cands(keys_.cands_key.view(), keys_.own_role, round_, std::move(texts)));
    last_cands_sent_ = now;
    probe_until_ = now + times_.probing_after_round;
    next_round_ = now + times_.round_interval;
}

void PathChooser::check_path_health(Clock::time_point now, std::span<const SocketAddress> own) {
    // Keeps unanswered probes from piling up; an answer that comes after this finds no entry and
    // is ignored.
    std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.sent >= times_.probe_answer_limit; });
    if (now < probe_until_) {
        for (const auto& candidate : peer_candidates_) {
            // The direct address is left out because check_direct_path() probes it at its own
            // pace.
            if (candidate != direct_) send_probe(now, candidate);
        }
    }
    if (direct_) {
        check_direct_path(now, *direct_, own);
        return;
    }
    if (now < next_round_ || own.empty()) return;
    make_cands(now, own);
}

void PathChooser::check_direct_path(Clock::time_point now, const SocketAddress& direct, std::span<const SocketAddress> own) {
    const auto heard = last_heard_.find(direct);
    // With no answer on record the age counts as zero, which is healthy. With the defaults, an
    // answer 800 ms old is healthy, one 2 s old adds the relay and one 3.5 s old ends the direct
    // path.
    const Clock::duration age = heard == last_heard_.end() ? Clock::duration::zero() : now - heard->second;
    if (age <= times_.healthy) {
        if (now < next_heartbeat_) return;
        next_heartbeat_ = now + times_.heartbeat;
        send_probe(now, direct);
        return;
    }
    if (age <= times_.silent) {
        if (!relay_too_) {
            log::debug(kPathLog, "direct path to {} missed its heartbeats: relay too", direct);
            relay_too_ = true;
            actions_.emplace_back(std::in_place_type<SetAlsoRelay>, true);
        }
        // A failing path is probed on each call, without the heartbeat wait, so a recovery shows
        // soon.
        send_probe(now, direct);
        return;
    }
    log::info(kPathLog, "direct path to {} went silent: back to the relay", direct);
    // `direct` refers to the value inside direct_, so it must be used before the reset.
    last_heard_.erase(direct);
    direct_.reset();
    relay_too_ = false;
    actions_.emplace_back(std::in_place_type<SetDirectAddress>, std::nullopt);
    actions_.emplace_back(std::in_place_type<SetPathKind>, PathKind::Relay);
    make_cands(now, own);
}

void PathChooser::send_probe(Clock::time_point now, const SocketAddress& target) {
    // Raised first so that numbers start at 1, since on_probe() refuses 0.
    ++probe_sequence_;
    pending_.insert_or_assign(probe_sequence_, PendingProbe{target, now});
    actions_.push_back(SendProbeDatagram{
        target, encode_probe(keys_.sending_key.view(), keys_.sending_id, {ProbeType::Probe, probe_sequence_})});
}

void PathChooser::on_answer(Clock::time_point now, const SocketAddress& source, std::uint64_t sequence) {
    const auto found = pending_.find(sequence);
    if (found == pending_.end()) return;
    const PendingProbe probe = found->second;
    // Removed before the source check, so a number counts once: a repeated answer finds nothing,
    // and one from a wrong address uses the probe up.
    pending_.erase(found);
    // An answer from elsewhere proves nothing about the probed address.
    if (probe.target != source) return;

    last_heard_[source] = now;
    actions_.emplace_back(std::in_place_type<NoteDirectSource>, source);
    // Only an answer from the direct address ends the failing state; one from elsewhere leaves
    // relay_too_ set, which lets that address take over below.
    if (relay_too_ && direct_ == source) {
        relay_too_ = false;
        actions_.emplace_back(std::in_place_type<SetAlsoRelay>, false);
    }
    // On a healthy DirectInternet path (rank 3), an answer over DirectLocal (1) takes over, while
    // one from another DirectInternet address (3 >= 3) does not.
    const PathKind kind = path_kind_of(source);
    if (direct_) {
        if (source == *direct_) return;
        // A failing direct path gives way to any that answers; a healthy one only to a better one.
        if (!relay_too_ && path_rank(kind) >= path_rank(path_kind_of(*direct_))) return;
    }
    switch_to(now, source, kind, probe.sent);
}

void PathChooser::on_probe(Clock::time_point now, const SocketAddress& source, std::uint64_t sequence) {
    // A repeated probe stops here, so it gets no answer and can't add its source as a candidate.
    if (sequence == 0 || !replay_.accept(sequence)) return;
    actions_.push_back(SendProbeDatagram{
        source, encode_probe(keys_.sending_key.view(), keys_.sending_id, {ProbeType::Answer, sequence})});
    if (contains(peer_candidates_, source)) return;
    if (peer_candidates_.size() >= kMaxPeerCandidates) {
        // The first entry that isn't the direct path makes room, so the address in use keeps its
        // place.
        const auto evicted = std::ranges::find_if(peer_candidates_, [&](const SocketAddress& c) { return c != direct_; });
        peer_candidates_.erase(evicted);
    }
    peer_candidates_.push_back(source);
    send_probe(now, source);
    // The maximum keeps a longer window as it is: with 5 s left, the 2 s default changes nothing.
    probe_until_ = std::max(probe_until_, now + times_.probing_after_new_address);
}

void PathChooser::switch_to(Clock::time_point now, const SocketAddress& address, PathKind kind,
                            Clock::time_point probe_sent) {
    const auto round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(now - probe_sent);
    log::info(kPathLog, "direct path to {} ({}), probe round trip {} ms", address, debug_text(kind),
              round_trip.count());
    direct_ = address;
    // No SetAlsoRelay goes out, because SetDirectAddress clears that setting too.
    relay_too_ = false;
    next_heartbeat_ = now + times_.heartbeat;
    actions_.emplace_back(std::in_place_type<SetDirectAddress>, address);
    actions_.emplace_back(std::in_place_type<SetPathKind>, kind);
}

// Leaves actions_ empty, so each action is handed out once.
PathActions PathChooser::take_actions() { return std::exchange(actions_, {}); }

}  // namespace corvane::link
