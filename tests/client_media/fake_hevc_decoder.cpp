/*
 * Answers each request for output from a scripted list of steps and paints flat grey pictures, so
 * that a test decides what the decoder thread meets. The script is shared by the test, the
 * enumerator and the decoders made from it, so a step one decoder takes is gone for the next,
 * while each decoder keeps its own current type and place in the offers. A type with a frame size
 * must be set before a picture step, because the picture's size comes from it.
 */
#include "fake_hevc_decoder.hpp"

#include <algorithm>
#include <new>
#include <thread>

namespace corvane::client::testing {

using platform::DecoderOutput;
using platform::MediaBuffer;
using platform::MediaSample;

Result<DecoderOutput> FakeHevcDecoder::process_output(std::optional<MediaSample> sample) {
    ++script_->output_requests;
    if (script_->wait > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(script_->wait);
    // Noted before a step moves the sample away; a sample without a buffer counts as none.
    script_->samples_given.push_back(sample && sample->buffer ? std::optional(sample->buffer->max_length())
                                                              : std::nullopt);
    FakeScript::Step step = script_->after_steps;
    if (!script_->steps.empty()) {
        step = script_->steps.front();
        script_->steps.pop_front();
    }
    switch (step) {
    case FakeScript::Step::NeedMoreInput:
        return DecoderOutput{.status = DecoderOutput::Status::NeedMoreInput, .sample = std::move(sample)};
    case FakeScript::Step::StreamChange:
        // The last list stays on offer once reached: with three lists the index goes 0, 1, 2, 2.
        offer_ = std::min(offer_ + 1, script_->offers.size() - 1);
        return DecoderOutput{.status = DecoderOutput::Status::StreamChange, .sample = std::move(sample)};
    case FakeScript::Step::Failure:
        return fail("the fake decoder broke");
    case FakeScript::Step::OutOfMemory:
        throw std::bad_alloc();
    case FakeScript::Step::NoSample:
        return DecoderOutput{.status = DecoderOutput::Status::Picture};
    case FakeScript::Step::Picture:
    case FakeScript::Step::ShortPicture:
        break;
    }
    return DecoderOutput{.status = DecoderOutput::Status::Picture,
                         .sample = picture(std::move(sample), step == FakeScript::Step::ShortPicture)};
}

MediaSample FakeHevcDecoder::picture(std::optional<MediaSample> given, bool short_by_one) const {
    const platform::VideoMediaType& type = current_;
    const bool wide = type.subtype == platform::VideoSubtype::P010;
    const std::size_t width = type.frame_size->width;
    const std::size_t height = type.frame_size->height;
    const std::size_t stride = type.default_stride ? static_cast<std::size_t>(*type.default_stride) : width * (wide ? 2 : 1);
    // A 64x32 NV12 picture with 64-byte rows takes 64 × 32 × 3 / 2 = 3072 bytes, the short one
    // 3071.
    const std::size_t size = stride * height * 3 / 2 - (short_by_one ? 1 : 0);
    // A buffer handed in is written in place, so its room must be at least `size`.
    MediaSample sample = given && given->buffer ? std::move(*given) : MediaSample{.buffer = MediaBuffer(size)};
    auto bytes = sample.buffer->storage();
    for (std::size_t i = 0; i < size; ++i) {
        const bool luma = i < stride * height;
        const std::uint8_t value = luma ? script_->luma : 128;
        // P010 words: the value's top 8 bits in the second byte.
        bytes[i] = wide ? (i % 2 == 1 ? value : 0) : value;
    }
    (void)sample.buffer->set_current_length(size);
    return sample;
}

DecoderEnumerator fake_decoders(std::shared_ptr<FakeScript> script) {
    return [script]() -> Result<std::vector<platform::HevcDecoderActivation>> {
        std::vector<platform::HevcDecoderActivation> found;
        found.emplace_back([script]() -> Result<std::unique_ptr<platform::HevcDecoder>> {
            // Counted when an activation is run, not when it is listed.
            ++script->decoders_made;
            return std::make_unique<FakeHevcDecoder>(script);
        });
        return found;
    };
}

platform::VideoMediaType offered_type(platform::VideoSubtype subtype, std::uint32_t width, std::uint32_t height,
                                      std::optional<std::uint32_t> transfer, std::optional<std::uint32_t> range) {
    // A row of 100 NV12 pixels is 100 bytes, rounded up to 128; in P010 it is 200, rounded up to
    // 256.
    const std::uint32_t row = width * (subtype == platform::VideoSubtype::P010 ? 2 : 1);
    return platform::VideoMediaType{
        .subtype = subtype,
        .frame_size = platform::FrameSize{width, height},
        .default_stride = static_cast<std::int32_t>((row + 63) / 64 * 64),
        .transfer_function = transfer,
        .nominal_range = range,
    };
}

}  // namespace corvane::client::testing
