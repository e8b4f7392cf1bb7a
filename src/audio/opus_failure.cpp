/*
 * Builds the wrapper's errors as plain text, keeping libopus's numeric code rather than its
 * description.
 */
#include "opus_failure.hpp"

namespace corvane::audio {

Error opus_failure(std::string_view step, int code) {
    return Error(fmt::format("{}: Opus error {}", step, code));
}

Error bad_channel_count(unsigned channels) {
    return Error(fmt::format("{} channels: Opus here takes 1 or 2", channels));
}

}  // namespace corvane::audio
