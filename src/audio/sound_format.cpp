/*
 * Calls a frame silent when every sample lies within -2..2, so an empty frame counts as silent.
 */
#include "corvane/audio/sound_format.hpp"

#include <algorithm>

namespace corvane::audio {

bool is_silent_frame(std::span<const std::int16_t> frame) {
    return std::ranges::all_of(frame, [](std::int16_t sample) { return sample >= -2 && sample <= 2; });
}

}  // namespace corvane::audio
