/*
 * Fills a stereo buffer with received sound and pads the end with silence. The receiver is asked
 * for half as many samples as the buffer has values, because each moment of sound takes two.
 */
#include "session/core/playback_fill.hpp"

#include <algorithm>

namespace corvane::client {

std::size_t fill_stereo_output(audio::AudioReceiver* receiver, std::span<std::int16_t> output) {
    std::size_t filled = 0;
    if (receiver) {
        const std::vector<std::int16_t> values = receiver->take_samples(output.size() / 2);
        if (receiver->channels() == 2) {
            std::ranges::copy(values, output.begin());
            filled = values.size();
        } else {
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Mono value 3 goes to places 6 and 7.
                output[2 * i] = values[i];
                output[2 * i + 1] = values[i];
            }
            filled = 2 * values.size();
        }
    }
    // Clears what the buffer held before, all of it when there is no receiver.
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(filled), output.end(), std::int16_t{0});
    return filled;
}

}  // namespace corvane::client
