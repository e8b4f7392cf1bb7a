#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/audio/audio_receiver.hpp"

namespace corvane::client {

// Fills an interleaved stereo output buffer from the host's sound: as much as the receiver lets
// go (nothing while it refills), a mono stream on both channels, silence for the rest. Gives how
// many values came from the sound. No receiver: all silence.
std::size_t fill_stereo_output(audio::AudioReceiver* receiver, std::span<std::int16_t> output);

}  // namespace corvane::client
