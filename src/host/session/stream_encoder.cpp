/*
 * Sends the encoder thread a bit rate message and returns the sender's answer.
 */
#include "session/stream_encoder.hpp"

namespace corvane::host {

bool ThreadStreamEncoder::send_bitrate(std::uint32_t bits_per_second) {
    return handle_.sender.send(EncoderMessage{EncoderMessage::Bitrate{.bits_per_second = bits_per_second}});
}

}  // namespace corvane::host
