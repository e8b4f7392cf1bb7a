#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::audio {

// Cuts captured samples, which come in batches of any length, into whole 20 ms frames.
class AudioSender {
public:
    explicit AudioSender(unsigned channels) : channels_(channels) {}

    // Appends the interleaved samples and gives every whole frame (channels x 960 values) now
    // complete, oldest first; a shorter remainder waits for the next call.
    std::vector<std::vector<std::int16_t>> push_samples(std::span<const std::int16_t> samples);

    unsigned channels() const { return channels_; }
    std::size_t pending_values() const { return pending_.size(); }

private:
    std::vector<std::int16_t> pending_;
    unsigned channels_;
};

}  // namespace corvane::audio
