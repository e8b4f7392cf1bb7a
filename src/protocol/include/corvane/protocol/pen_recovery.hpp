#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/pen_sample.hpp"

// Pen input survives datagram loss because every pen datagram repeats the samples sent just
// before it: the client keeps them in a PenHistory, and the host's PenRecovery injects the ones
// it missed, oldest first.
namespace corvane::protocol {

// How many earlier samples a pen datagram carries at most.
inline constexpr std::size_t kPenHistoryDepth = 7;

// Client side, one per session, changed under the session's lock.
struct PenHistory {
    std::deque<PenSample> samples{};  // newest at the front
    std::uint16_t pen_sequence = 0;
    bool started = false;
};

// Host side, one per session: the last pen sequence accepted.
struct PenRecovery {
    bool seen = false;
    std::uint16_t last_pen_sequence = 0;
};

// The pen datagram for the next sample: the pen sequence advances (0 for the first), the
// history is every sample sent before it (at most 7, newest first), and the sample joins the
// history.
PenDatagram push_pen_sample(PenHistory& history, std::uint16_t sequence, const PenSample& sample);

// The samples to inject for a received pen datagram, oldest first: the missed ones the history
// still holds, then the current one. Old or repeated datagrams give nothing.
std::vector<PenSample> recover_pen_samples(PenRecovery& recovery, const PenDatagram& datagram);

}  // namespace corvane::protocol
