/*
 * Joins new samples to the remainder of earlier calls and copies out whole frames. In stereo a
 * frame is 1920 values, so 1000 pending and 3000 new values give two frames and leave 160.
 */
#include "corvane/audio/audio_sender.hpp"

#include "corvane/audio/sound_format.hpp"

namespace corvane::audio {

std::vector<std::vector<std::int16_t>> AudioSender::push_samples(std::span<const std::int16_t> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const std::size_t frame = frame_values(channels_);
    std::vector<std::vector<std::int16_t>> frames;
    std::size_t start = 0;
    while (pending_.size() - start >= frame) {
        const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(start);
        frames.emplace_back(first, first + static_cast<std::ptrdiff_t>(frame));
        start += frame;
    }
    // Erased once after the loop, so the remainder moves only once.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
    return frames;
}

}  // namespace corvane::audio
