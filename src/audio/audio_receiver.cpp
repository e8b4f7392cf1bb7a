#include "corvane/audio/audio_receiver.hpp"

#include <algorithm>

#include "corvane/audio/sound_format.hpp"

namespace corvane::audio {
namespace {

// Playback waits for this much after a gap or a dry queue, and a queue cut for latency keeps it.
constexpr std::size_t kRefillFrames = 3;  // 60 ms
// The queue may hold this much after a packet; beyond it, it is cut back to kRefillFrames.
constexpr std::size_t kLatencyFrames = 10;  // 200 ms
// Gaps up to this many packets are concealed; a larger one is a loss worth waiting out.
constexpr int kConcealedGap = 3;

}  // namespace

Result<AudioReceiver> AudioReceiver::create(unsigned channels) {
    auto decoder = OpusDecoder::create(channels);
    if (!decoder) return fail(std::move(decoder.error()));
    return AudioReceiver(std::move(*decoder), channels);
}

void AudioReceiver::receive_packet(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
    if (next_sequence_) {
        const auto gap = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - *next_sequence_));
        if (gap < 0) {
            ++dropped_;
            return;
        }
        if (gap > kConcealedGap) {
            refill_ = true;
        } else {
            for (int i = 0; i < gap; ++i) {
                if (auto made_up = decoder_.decode_packet(std::nullopt)) {
                    append(*made_up);
                    ++concealed_;
                }
            }
        }
    }
    next_sequence_ = static_cast<std::uint16_t>(sequence + 1);
    auto frame = decoder_.decode_packet(packet);
    if (!frame) {
        ++dropped_;
        // What was made up for the gap still counts against the bound: a peer sending gaps with
        // undecodable packets would otherwise grow the queue without end.
        bound_latency();
        return;
    }
    ++decoded_;
    append(*frame);
    bound_latency();
}

void AudioReceiver::append(const std::vector<std::int16_t>& frame) { queue_.insert(queue_.end(), frame.begin(), frame.end()); }

void AudioReceiver::bound_latency() {
    if (queue_.size() <= frame_values(channels_) * kLatencyFrames) return;
    const std::size_t removed = queue_.size() - frame_values(channels_) * kRefillFrames;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(removed));
    dropped_ += removed / frame_values(channels_);
}

std::vector<std::int16_t> AudioReceiver::take_samples(std::size_t frames) {
    if (refill_) {
        if (queue_.size() < frame_values(channels_) * kRefillFrames) return {};
        refill_ = false;
    }
    const std::size_t want = channels_ * frames;
    const std::size_t taken = std::min(queue_.size(), want);
    std::vector<std::int16_t> values(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken < want) refill_ = true;
    return values;
}

}  // namespace corvane::audio
