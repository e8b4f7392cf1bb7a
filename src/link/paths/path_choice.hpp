#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "corvane/base/timer.hpp"
#include "corvane/link/signal.hpp"
#include "identity/cands_round.hpp"
#include "paths/path_keys.hpp"
#include "corvane/link/path_kind.hpp"
#include "paths/path_probe.hpp"
#include "paths/replay_window.hpp"
#include "paths/socket_address.hpp"

// The choice of a session's path, without I/O. Both ends tell each other their candidates in
// signed rounds, probe every candidate of the peer and move the session to the first direct
// address whose probe is answered, or to a better one later; when the direct path stops
// answering, the mux sends over the relay too, and then over the relay alone, and a new round
// starts. The driver feeds it time, rounds, probe datagrams and ticks, and carries out the
// actions it gives back, in order.
namespace corvane::link {

struct PathTimes {
    // How often the driver calls on_tick.
    Clock::duration tick = std::chrono::milliseconds(250);
    // Between probes to a healthy direct path.
    Clock::duration heartbeat = std::chrono::milliseconds(500);
    // A direct path whose last answer is at most this old is healthy...
    Clock::duration healthy = std::chrono::seconds(1);
    // ...then the relay carries its datagrams too, until its last answer is this old.
    Clock::duration silent = std::chrono::seconds(3);
    // The peer's candidates are probed on every tick this long after a round went out or came in,
    Clock::duration probing_after_round = std::chrono::seconds(6);
    // and at least this long after a probe came from an address not yet known.
    Clock::duration probing_after_new_address = std::chrono::seconds(2);
    // A probe not answered within 5 whole seconds is given up.
    Clock::duration probe_answer_limit = std::chrono::seconds(6);
    // A peer's round is answered with one of ours unless ours went out less than this before.
    Clock::duration round_answer_gap = std::chrono::seconds(2);
    // Between rounds while the session is on the relay.
    Clock::duration round_interval = std::chrono::seconds(15);
};

// A datagram to send from the mux's socket straight to an address (a probe or an answer).
struct SendProbeDatagram {
    SocketAddress to;
    ProbeBytes bytes;
};
// A round to send to the peer through the signalling service.
struct SendCands {
    Cands cands;
};
// The connection's direct address (none: the relay); setting one also clears also-relay.
struct SetDirectAddress {
    std::optional<SocketAddress> address;
};
// Direct QUIC datagrams from this address are the peer's.
struct NoteDirectSource {
    SocketAddress address;
};
// While on, QUIC datagrams go over the relay as well as directly.
struct SetAlsoRelay {
    bool on;
};
// The session's path cell.
struct SetPathKind {
    PathKind kind;
};
using PathAction = std::variant<SendProbeDatagram, SendCands, SetDirectAddress, NoteDirectSource, SetAlsoRelay, SetPathKind>;
using PathActions = std::vector<PathAction>;

// Lower is better; the relay ranks behind every direct path.
int path_rank(PathKind kind);

class PathChooser {
public:
    PathChooser(PathKeys keys, bool allow_loopback, PathTimes times, Clock::time_point now);

    // The first step: a round goes out when this end has candidates.
    PathActions start(Clock::time_point now, std::span<const SocketAddress> own);
    // The periodic step: gives up old probes, probes the peer's candidates while the probing
    // window is open, keeps the direct path's heartbeat or falls back to the relay, and sends
    // the next round when one is due on the relay.
    PathActions on_tick(Clock::time_point now, std::span<const SocketAddress> own);
    // A signal from the peer: a round it signed is taken when it is newer than the last one.
    PathActions on_cands(Clock::time_point now, const Signal& signal, std::span<const SocketAddress> own);
    // A new round now: this end's candidates changed, or the endpoint asks for one.
    PathActions send_cands(Clock::time_point now, std::span<const SocketAddress> own);
    // A 33-byte datagram with the probe magic and this end's receiving id, from `source`.
    PathActions on_probe_datagram(Clock::time_point now, const SocketAddress& source, ByteView bytes);

    const std::optional<SocketAddress>& direct() const { return direct_; }
    bool relay_too() const { return relay_too_; }
    const std::vector<SocketAddress>& peer_candidates() const { return peer_candidates_; }
    std::uint64_t round() const { return round_; }

private:
    struct PendingProbe {
        SocketAddress target;
        Clock::time_point sent;
    };

    void make_cands(Clock::time_point now, std::span<const SocketAddress> own);
    void check_path_health(Clock::time_point now, std::span<const SocketAddress> own);
    void check_direct_path(Clock::time_point now, const SocketAddress& direct, std::span<const SocketAddress> own);
    void send_probe(Clock::time_point now, const SocketAddress& target);
    void on_answer(Clock::time_point now, const SocketAddress& source, std::uint64_t sequence);
    void on_probe(Clock::time_point now, const SocketAddress& source, std::uint64_t sequence);
    void switch_to(Clock::time_point now, const SocketAddress& address, PathKind kind, Clock::time_point probe_sent);
    PathActions take_actions();

    const PathKeys keys_;
    const bool allow_loopback_;
    const PathTimes times_;

    std::optional<std::uint64_t> peer_round_;
    Clock::time_point probe_until_;
    Clock::time_point next_heartbeat_;
    Clock::time_point next_round_;
    std::optional<Clock::time_point> last_cands_sent_;
    std::optional<SocketAddress> direct_;
    std::unordered_map<std::uint64_t, PendingProbe> pending_;
    std::unordered_map<SocketAddress, Clock::time_point> last_heard_;
    ReplayWindow replay_;
    std::vector<SocketAddress> peer_candidates_;
    std::uint64_t probe_sequence_ = 0;
    std::uint64_t round_ = 0;
    bool relay_too_ = false;

    PathActions actions_;
};

}  // namespace corvane::link
