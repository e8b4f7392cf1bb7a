/*
 * Numbers outgoing pen samples and attaches the ones before them, and on the receiving side uses
 * the gap between two pen sequences to tell how many of those were missed.
 */
#include "corvane/protocol/pen_recovery.hpp"

#include <algorithm>

namespace corvane::protocol {

PenDatagram push_pen_sample(PenHistory& history, std::uint16_t sequence, const PenSample& sample) {
    // The cast makes the sequence wrap from 65535 to 0.
    history.pen_sequence =
        history.started ? static_cast<std::uint16_t>(history.pen_sequence + 1) : 0;
    history.started = true;

    // The history is copied before the new sample joins it, so a datagram never repeats its own
    // sample.
    PenDatagram datagram{
        .sequence = sequence,
        .sample = sample,
        .has_history = true,
        .pen_sequence = history.pen_sequence,
        .history = {history.samples.begin(), history.samples.end()},
    };

    // Shrinking drops the oldest entry at the back and leaves room for one more.
    if (history.samples.size() >= kPenHistoryDepth) history.samples.resize(kPenHistoryDepth - 1);
    history.samples.push_front(sample);
    return datagram;
}

std::vector<PenSample> recover_pen_samples(PenRecovery& recovery, const PenDatagram& datagram) {
    // Without a history the sample is passed on and the recovery state stays as it was.
    if (!datagram.has_history) return {datagram.sample};
    if (!recovery.seen) {
        recovery.seen = true;
        recovery.last_pen_sequence = datagram.pen_sequence;
        return {datagram.sample};
    }
    if (!is_newer_sequence(datagram.pen_sequence, recovery.last_pen_sequence)) return {};

    // The cast keeps the distance right across the wrap: from 65534 to 1 is 3, so two samples were
    // missed. At a distance of 10 with 7 entries, only those 7 come back.
    const auto distance =
        static_cast<std::uint16_t>(datagram.pen_sequence - recovery.last_pen_sequence);
    recovery.last_pen_sequence = datagram.pen_sequence;
    const std::size_t missed = std::min<std::size_t>(distance - 1u, datagram.history.size());

    // With a history of c, b, a and two missed, the reversed tail yields b, c, and the current
    // sample follows.
    std::vector<PenSample> samples;
    samples.reserve(missed + 1);
    // The history is newest first; the missed samples are its first entries.
    samples.insert(samples.end(), datagram.history.rend() - static_cast<std::ptrdiff_t>(missed),
                   datagram.history.rend());
    samples.push_back(datagram.sample);
    return samples;
}

}  // namespace corvane::protocol
