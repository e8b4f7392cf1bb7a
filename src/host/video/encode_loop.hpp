#pragma once

#include <atomic>
#include <cstdint>

#include "video/encoded_frame.hpp"
#include "video/encoder_channel.hpp"
#include "video/hevc_encoder.hpp"

// The working life of the encoder thread: pictures in (only the newest when they pile up), new
// bitrates and forced keyframes applied, access units out to the stream's sink. A synchronous
// encoder is fed and drained in turn; an asynchronous one is fed when it asks for input and
// drained when it says it has output.
namespace corvane::host {

// What becomes of the pictures still inside the encoder when its stream ends: a session's
// stream is being replaced or closed and has no use for them; a test that counts what came out
// wants them.
enum class EncoderEnd { Discard, Drain };

// Runs until every sender that keeps the channel open is gone or the event thread has ended;
// then (with Drain) passes what the encoder still holds to the sink, ends the stream in the
// encoder, shuts it down, joins its event thread, and drops the sink and the receiver.
void encode_loop(HevcEncoder& encoder, EncoderReceiver receiver, std::atomic<std::uint64_t>& in_flight,
                 EncodedFrameSink sink, EncoderEnd end = EncoderEnd::Discard);

// Has a synchronous encoder give every access unit it still holds and passes them to the sink.
void drain_encoder(HevcEncoder& encoder, EncodedFrameSink& sink);

// Acts on one message; false when it ends the loop (the event thread has ended).
bool handle_encoder_message(HevcEncoder& encoder, EncoderMessage message, std::atomic<std::uint64_t>& in_flight,
                            EncodedFrameSink& sink);

// Ends the stream in the encoder, shuts it down and joins its event thread; errors are ignored.
void end_encoder(HevcEncoder& encoder);

// Gives the pending picture, if any and if the encoder takes one now, to the encoder.
void feed_frame(HevcEncoder& encoder);

// Takes at most one access unit out of the encoder and passes it to the sink; true when it
// should be called again at once.
bool drain_output(HevcEncoder& encoder, EncodedFrameSink& sink);

// The encoder's target bitrate becomes `bitrate` (bits per second).
void change_bitrate(HevcEncoder& encoder, std::uint32_t bitrate);

}  // namespace corvane::host
