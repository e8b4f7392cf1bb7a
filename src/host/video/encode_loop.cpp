/*
 * Runs the encoder thread: messages from the channel bring pictures, bitrate changes and encoder
 * events, and encoded access units leave through the sink. A picture waits in a single pending
 * slot until feed_frame gives it to the transform and queues its timings, which drain_output later
 * pairs with the access unit that comes out. A synchronous encoder is fed and emptied within one
 * frame message, while an asynchronous one spends one input credit per picture and is emptied on
 * its own output messages. The count of pictures in flight, shared with the sending side, decides
 * which pictures are skipped as outdated.
 */
#include "video/encode_loop.hpp"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane/base/log.hpp"
#include "corvane/protocol/hevc.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "video/ms_since.hpp"
#include "video/video_log.hpp"

namespace corvane::host {

namespace {

using Clock = std::chrono::steady_clock;
using platform::CodecProperty;

// Takes one picture off the count; gives the count before, which is never taken below 0.
std::uint64_t take_in_flight(std::atomic<std::uint64_t>& in_flight) {
    // A failed exchange reloads `before`, so the loop retries with the current count and stops at
    // 0 instead of wrapping. With two pictures in flight it returns 2 and leaves 1, which tells
    // the caller that a newer one follows.
    std::uint64_t before = in_flight.load();
    while (before > 0 && !in_flight.compare_exchange_weak(before, before - 1)) {
    }
    return before;
}

std::int64_t steady_ns(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The recent time a picture, smoothed over about four pictures so that one slow picture (a
// keyframe) moves it only a little.
void note_encode_time(EncoderCounters& counters, Clock::duration took) {
    // At least 1 ns, because a stored 0 means that nothing has been measured yet.
    const std::int64_t ns = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), 1);
    const std::int64_t before = counters.recent_encode_ns.load();
    // The first measurement is taken as it is; later ones weigh a quarter. With 8 ms before and a
    // picture of 16 ms, the new value is (3 * 8 + 16) / 4 = 10 ms.
    counters.recent_encode_ns.store(before == 0 ? ns : (3 * before + ns) / 4);
}

void take_frame(HevcEncoder& encoder, std::atomic<std::uint64_t>& in_flight, EncoderMessage::Frame message,
                EncodedFrameSink& sink) {
    // Added to what is already asked, and done before the skip below, so a keyframe request
    // outlives the picture that carried it and applies to the next one fed.
    encoder.force_keyframe |= message.keyframe;
    // Marked busy before the picture counts as taken, so that a capture never finds it taken by
    // an encoder that looks idle.
    const auto start = Clock::now();
    if (!encoder.asynchronous) encoder.counters->encoding_since_ns.store(steady_ns(start));
    // A newer picture is already on its way: this one would only add delay.
    if (take_in_flight(in_flight) > 1) {
        encoder.counters->frames_skipped.fetch_add(1);
        return;
    }
    // Replaces a picture still waiting for an input credit, so an asynchronous encoder gets the
    // newest one.
    encoder.pending_frame = std::move(message.frame);
    feed_frame(encoder);
    if (!encoder.asynchronous) {
        // One picture may yield several results or none, so the encoder is emptied until it wants
        // input or fails; the time noted below covers feeding and emptying together.
        while (drain_output(encoder, sink)) {
        }
        note_encode_time(*encoder.counters, Clock::now() - start);
        encoder.counters->encoding_since_ns.store(0);
    }
}

// The picture as the encoder's input sample, or the reason it cannot be one (already logged).
std::optional<platform::EncoderInputSample> input_sample(HevcEncoder& encoder, FramePayload& payload) {
    if (auto* texture = std::get_if<FramePayload::Texture>(&payload.picture)) {
        // Textures can be used only by an encoder that was set up with a device manager.
        if (!encoder.device_manager) {
            log::warn(kEncoderLog, "encoder: a frame on the graphics card for an encoder that takes none; skipped");
            return std::nullopt;
        }
        return platform::EncoderInputSample{.picture = std::move(texture->texture)};
    }
    auto& bytes = std::get<FramePayload::Memory>(payload.picture).bytes;
    // Both formats hold one and a half samples per pixel, and HDR doubles the bytes per sample:
    // 1920x1080 needs 3,110,400 bytes as NV12 and 6,220,800 as P010.
    const std::uint32_t expected = ((encoder.width * encoder.height * 3) / 2) << (encoder.hdr ? 1 : 0);
    if (bytes.size() != expected) {
        log::warn(kEncoderLog, "encoder: frame of {} bytes is not {}x{} {}; skipped", bytes.size(), encoder.width,
                  encoder.height, encoder.hdr ? "P010" : "NV12");
        return std::nullopt;
    }
    return platform::EncoderInputSample{.picture = std::move(bytes)};
}

Status give_sample(HevcEncoder& encoder, platform::EncoderInputSample sample) {
    const std::uint64_t rate = encoder.fps == 0 ? 1 : encoder.fps;
    // Time runs at 10,000,000 units a second. Multiplying before dividing keeps rounding from
    // adding up: at 60 frames a second picture 3 starts at 500,000, whereas three durations of
    // 166,666 give only 499,998.
    sample.time = static_cast<std::int64_t>(encoder.frame_index * 10'000'000 / rate);
    sample.duration = static_cast<std::int64_t>(10'000'000 / rate);
    // Set just before the input it is meant for; if the encoder refuses the property, the picture
    // is not given to it at all.
    if (encoder.force_keyframe && encoder.codec_api) {
        if (auto forced = encoder.codec_api->set_value(CodecProperty::ForceKeyFrame, 1); !forced) {
            return forced;
        }
    }
    return encoder.transform->process_input(std::move(sample));
}

}  // namespace

void feed_frame(HevcEncoder& encoder) {
    // Checked before the pending picture is touched, so without a credit it stays in place until
    // the next NeedInput message calls this again.
    if (encoder.asynchronous && encoder.input_credits == 0) return;
    if (!encoder.pending_frame) return;
    CapturedFrame frame = std::move(*encoder.pending_frame);
    encoder.pending_frame.reset();
    const auto feed_start = Clock::now();

    const bool on_graphics_card = std::holds_alternative<FramePayload::Texture>(frame.payload.picture);
    const bool keyframe_asked = encoder.force_keyframe;
    auto sample = input_sample(encoder, frame.payload);
    // The picture is gone, but the keyframe request, the frame index and the credit are untouched,
    // so the next picture takes its place.
    if (!sample) return;
    if (auto given = give_sample(encoder, std::move(*sample)); !given) {
        log::warn(kEncoderLog, "encoder: input refused: {}", given.error());
        // Raises the flag for any refused input of an encoder with a device manager, even if this
        // picture came from memory.
        if (on_graphics_card || encoder.device_manager) encoder.counters->gpu_frames_failed = true;
        return;
    }

    const auto fed_at = Clock::now();
    // Keyframes cost a link many pictures' bytes: the asked ones and those that came out are
    // counted apart, so that one the encoder made of its own shows.
    if (keyframe_asked) log::debug(kEncoderLog, "encoder: keyframe asked for picture {}", encoder.frame_index);
    // Cleared only once the input was accepted; after a refusal the request carries over to the
    // next picture.
    encoder.force_keyframe = false;
    encoder.frame_index += 1;
    // A synchronous encoder never receives credits, so the test keeps its count from going below
    // 0.
    if (encoder.input_credits > 0) encoder.input_credits -= 1;
    // Queued in feeding order; drain_output takes entries from the front, one for each sample that
    // comes out.
    encoder.pending_inputs.push_back(FedFrame{.capture_time_us = frame.capture_time_us,
                                              .queued_ms = frame.queued_ms,
                                              .convert_ms = frame.convert_ms,
                                              .finish_ms = frame.finish_ms,
                                              .wait_ms = ms_between(frame.made_at, feed_start),
                                              .feed_ms = ms_between(feed_start, fed_at),
                                              .fed_at = fed_at});
    encoder.counters->frames_fed.fetch_add(1);
}

bool drain_output(HevcEncoder& encoder, EncodedFrameSink& sink) {
    std::optional<std::vector<std::uint8_t>> buffer;
    // A transform that does not provide its own samples needs a buffer to write into; its capacity
    // is reserved, but its size is still 0.
    if (!encoder.provides_samples) {
        buffer.emplace();
        buffer->reserve(encoder.output_buffer_size);
    }
    auto output = encoder.transform->process_output(std::move(buffer));
    if (!output) {
        log::warn(kEncoderLog, "encoder: output failed: {}", output.error());
        return false;
    }
    switch (output->status) {
    case platform::EncoderOutput::Status::StreamChange:
        // The encoder's first offered type is accepted, and returning true makes a synchronous
        // caller ask for the output again at once.
        if (auto type = encoder.transform->output_available_type(0)) (void)encoder.transform->set_output_type(*type);
        return true;
    case platform::EncoderOutput::Status::NeedMoreInput:
        return false;
    case platform::EncoderOutput::Status::Sample:
        break;
    }
    if (!output->sample) return false;

    // Taken off before the payload is looked at, so that a sample without one still uses up its
    // entry and later samples keep their own timings.
    std::optional<FedFrame> fed;
    if (!encoder.pending_inputs.empty()) {
        fed = encoder.pending_inputs.front();
        encoder.pending_inputs.pop_front();
    }
    auto split = protocol::split_encoded_frame(output->sample->bytes);
    // Either sign is enough: the clean point mark on the sample or a keyframe found in the
    // bitstream itself.
    const bool keyframe = output->sample->clean_point.value_or(0) != 0 || split.keyframe;
    std::vector<std::vector<std::uint8_t>> parameter_sets;
    if (keyframe) {
        if (!split.parameter_sets.empty()) {
            // Remembered for later keyframes that arrive without parameter sets of their own;
            // those are sent with the last known ones, so a receiver can start at any keyframe
            // once sets have been seen.
            encoder.parameter_sets = split.parameter_sets;
            parameter_sets = std::move(split.parameter_sets);
        } else {
            parameter_sets = encoder.parameter_sets;
        }
    }
    // A sample holding nothing but parameter sets has updated the stored ones and is not passed
    // on; there may be more output behind it.
    if (split.payload.empty()) return true;

    encoder.counters->frames_out.fetch_add(1);
    if (keyframe) log::debug(kEncoderLog, "encoder: keyframe given out");
    // Without a matching fed picture the capture time falls back to the present and the timings to
    // 0.
    EncodedFrame frame{.parameter_sets = std::move(parameter_sets),
                       .payload = std::move(split.payload),
                       .produced_at = Clock::now(),
                       .capture_time_us = fed ? fed->capture_time_us : protocol::unix_time_micros(),
                       .encode_ms = fed ? ms_since(fed->fed_at) : 0,
                       .queued_ms = fed ? fed->queued_ms : 0,
                       .convert_ms = fed ? fed->convert_ms : 0,
                       .finish_ms = fed ? fed->finish_ms : 0,
                       .wait_ms = fed ? fed->wait_ms : 0,
                       .feed_ms = fed ? fed->feed_ms : 0,
                       .width = encoder.width,
                       .height = encoder.height,
                       .keyframe = keyframe};
    sink(std::move(frame));
    return true;
}

void change_bitrate(HevcEncoder& encoder, std::uint32_t bitrate) {
    encoder.bitrate = bitrate;
    if (!encoder.codec_api) return;
    // Outside constant bitrate the peak and the buffer follow the mean: 8,000,000 bits per second
    // gives a maximum of 12,000,000 and a buffer of 1,000,000. Refusals of these two are ignored;
    // only a refused mean is logged.
    if (encoder.rate_control != RateControl::Cbr) {
        (void)encoder.codec_api->set_value(CodecProperty::MaxBitRate, bitrate + bitrate / 2);
        (void)encoder.codec_api->set_value(CodecProperty::BufferSize, bitrate / 8);
    }
    if (auto taken = encoder.codec_api->set_value(CodecProperty::MeanBitRate, bitrate); !taken) {
        log::warn(kEncoderLog, "encoder: bitrate change to {} refused: {}", bitrate, taken.error());
    }
}

bool handle_encoder_message(HevcEncoder& encoder, EncoderMessage message, std::atomic<std::uint64_t>& in_flight,
                            EncodedFrameSink& sink) {
    return std::visit(
        [&](auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, EncoderMessage::Frame>) {
                take_frame(encoder, in_flight, std::move(kind), sink);
            } else if constexpr (std::is_same_v<Kind, EncoderMessage::Bitrate>) {
                change_bitrate(encoder, kind.bits_per_second);
            } else if constexpr (std::is_same_v<Kind, EncoderMessage::NeedInput>) {
                // Credits add up when the encoder asks while no picture is pending, so a picture
                // arriving later can be fed at once.
                encoder.input_credits += 1;
                feed_frame(encoder);
            } else if constexpr (std::is_same_v<Kind, EncoderMessage::HaveOutput>) {
                // Takes one output per message; the result is ignored because further output is
                // announced by its own message.
                drain_output(encoder, sink);
            } else {
                return false;
            }
            return true;
        },
        message.kind);
}

void drain_encoder(HevcEncoder& encoder, EncodedFrameSink& sink) {
    // An asynchronous transform would hand out what it holds through events that nobody waits
    // for any more at the end; only a synchronous one is drained.
    if (encoder.asynchronous) return;
    if (auto drained = encoder.transform->process_message(platform::TransformMessage::CommandDrain); !drained) {
        log::warn(kEncoderLog, "encoder: could not drain it: {}", drained.error());
        return;
    }
    // Ends when the encoder asks for more input, fails or returns no sample.
    while (drain_output(encoder, sink)) {
    }
}

void end_encoder(HevcEncoder& encoder) {
    (void)encoder.transform->process_message(platform::TransformMessage::NotifyEndOfStream);
    (void)encoder.transform->process_message(platform::TransformMessage::CommandFlush);
    // Shutting the transform down also ends its events, which an encoder without input would
    // otherwise never send: the event thread would wait for one for ever, and this thread for it.
    encoder.transform->shutdown();
    // A synchronous encoder may have no event thread, hence the test.
    if (encoder.events_thread.joinable()) encoder.events_thread.join();
}

void encode_loop(HevcEncoder& encoder, EncoderReceiver receiver, std::atomic<std::uint64_t>& in_flight,
                 EncodedFrameSink sink, EncoderEnd end) {
    while (auto message = receiver.recv()) {
        if (!handle_encoder_message(encoder, std::move(*message), in_flight, sink)) break;
    }
    // Has to come before end_encoder, whose flush discards what the encoder still holds.
    if (end == EncoderEnd::Drain) drain_encoder(encoder, sink);
    end_encoder(encoder);
    {
        // The sink is destroyed here, after the event thread has been joined and before the
        // receiver goes, instead of whenever the parameters would be destroyed.
        const EncodedFrameSink dropped_sink = std::move(sink);
    }
    const EncoderReceiver dropped_receiver = std::move(receiver);
}

}  // namespace corvane::host
