/*
 * Takes HEVC frames one at a time through a system decoder and hands the pictures, or an error
 * text, to a callback. decode catches failed allocations around decode_frame_or_throw, which
 * decides whether the current decoder fits the frame or a keyframe must make a new one, and checks
 * the sizes before either. decode_frame then feeds one access unit in and drains the outputs, and
 * convert_picture turns each into what the window shows. The layout set by choose_output_type
 * governs buffer sizes and conversion, so it must be chosen again at a stream change before the
 * next output is taken. A failure inside decode_frame drops the decoder.
 */
#include "media/video_decoder.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/platform/thread_clock.hpp"
#include "corvane/protocol/hevc.hpp"
#include "corvane/protocol/hevc_sps.hpp"
#include "media/picture_conversion.hpp"

namespace corvane::client {
namespace {

using platform::DecoderOutput;
using platform::MediaBuffer;
using platform::MediaSample;
using platform::VideoSubtype;

std::string describe(const Error& error) { return error.chain_text(); }

// The window's picture from one output sample: a PQ stream goes to the HDR view as it is while
// the view shows, else through the tone mapping; everything else through the conversion, into
// memory the window lends in its screen's order when it has some free, else into a picture of the
// pool.
Result<DecodedPicture> convert_picture(DecoderState& state, const MediaSample& sample, PicturePool& pool,
                                       platform::SharedPictures* shared) {
    DecodedPicture picture;
    // Both are needed: a P010 picture without PQ is not HDR here and takes the plain conversion,
    // as NV12 does.
    picture.hdr = state.layout.p010 && state.pq;
    if (picture.hdr && state.hdr_output) {
        auto copied = copy_p010(state.layout, sample);
        if (!copied) return fail(copied.error());
        picture.p010 = std::move(*copied);
        return picture;
    }
    // When the window has nothing to lend, this falls through to the pool below, where the
    // conversion uses its default path and pixel order.
    if (!picture.hdr && shared) {
        if (auto lent = shared->take(state.layout.visible_width, state.layout.visible_height)) {
            const auto converted = convert_to_rgba(state.layout, sample, lent->bytes(), ConversionPath::Fastest,
                                                   PixelOrder::Bgrx);
            if (!converted) return fail(converted.error());
            picture.shared = std::move(*lent);
            return picture;
        }
    }
    picture.rgba = pool.take(state.layout.rgba_size());
    const auto converted = picture.hdr ? tone_map_p010(state.layout, state.tone_tables, sample, picture.rgba.bytes())
                                       : convert_to_rgba(state.layout, sample, picture.rgba.bytes());
    if (!converted) return fail(converted.error());
    return picture;
}

// The kept buffer when it holds `length` bytes, else a new one of `room` bytes (at least `length`)
// in its place.
MediaBuffer& buffer_for(std::optional<MediaBuffer>& kept, std::size_t length, std::size_t room) {
    // Capacity is compared, not the current length, so a shorter frame reuses the buffer. The max
    // covers a room that rounds below the length: one byte asks for 1 / 2 * 3 = 0.
    if (!kept || kept->max_length() < length) kept.emplace(std::max(length, room));
    return *kept;
}

}  // namespace

Status VideoDecoder::decode_frame(const protocol::VideoFrame& frame, PictureCallback& deliver) {
    DecoderState& state = *state_;
    if (!protocol::frame_to_annexb(frame.parameter_sets, frame.payload, annexb_)) {
        return fail("a frame with bad NAL lengths");
    }
    const auto start = std::chrono::steady_clock::now();
    const auto start_cpu = platform::thread_processor_time();

    // Half as much again, so that frames that grow a little at a time do not each need a new one.
    MediaBuffer& input = buffer_for(input_.buffer, annexb_.size(), annexb_.size() / 2 * 3);
    std::copy(annexb_.begin(), annexb_.end(), input.storage().begin());
    (void)input.set_current_length(annexb_.size());
    // Sample times come from the counter, not the capture time, so they rise by one step per
    // frame: frame 60 is at 10,000,020. A new decoder starts again at 0.
    input_.time = static_cast<std::int64_t>(state.sample_counter) * kSampleDuration;
    input_.duration = kSampleDuration;
    ++state.sample_counter;
    if (auto accepted = state.transform->process_input(input_); !accepted) {
        return fail(std::move(accepted.error()).context("the decoder refused a frame"));
    }

    for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
        std::optional<MediaSample> sample;
        // A decoder that does not provide its own samples must be given one to fill; otherwise
        // `sample` stays empty and the output brings its own.
        if (!state.provides_samples) {
            // The buffer of the last picture, which the conversion has read, takes the next one.
            sample = MediaSample{
                .buffer = std::move(buffer_for(spare_output_, state.output_buffer_size, state.output_buffer_size))};
            // Moving the buffer out leaves the optional engaged, so without the reset the next
            // buffer_for would test a moved-from buffer.
            spare_output_.reset();
        }
        auto output = state.transform->process_output(std::move(sample));
        if (!output) return fail(std::move(output.error()).context("decoding failed"));
        // Takes our buffer back for the next pass or frame. Samples the decoder provided itself
        // are not kept.
        const auto keep_unused = [&] {
            if (!state.provides_samples && output->sample && output->sample->buffer) {
                spare_output_ = std::move(output->sample->buffer);
            }
        };
        switch (output->status) {
        case DecoderOutput::Status::NeedMoreInput:
            keep_unused();
            return {};
        case DecoderOutput::Status::StreamChange:
            // No picture comes with this status. The buffer is kept first, then the new type may
            // raise output_buffer_size, and buffer_for replaces the kept one on the next pass if
            // it has become too small. The change uses up one pass.
            keep_unused();
            if (auto chosen = choose_output_type(state); !chosen) return chosen;
            continue;
        case DecoderOutput::Status::Picture:
            break;
        }
        if (!output->sample) return fail("the decoder gave no picture");
        auto picture = convert_picture(state, *output->sample, pictures_, shared_.get());
        // Read: the buffer takes the next picture.
        keep_unused();
        if (!picture) return fail(picture.error());
        picture->width = frame.width;
        picture->height = frame.height;
        picture->capture_time = frame.capture_time_us;
        // Counted from before the input was copied, so a second picture from the same frame also
        // includes the first one's conversion and callback.
        picture->decode_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        picture->decode_cpu_ms =
            std::chrono::duration<double, std::milli>(platform::thread_processor_time() - start_cpu).count();
        deliver(std::move(*picture));
    }
    return {};
}

namespace {

// Falls back to tightly packed rows when the attribute is missing or cannot be right. For rows of
// 1920 bytes, 2048 is kept, while 1000 or anything above kMaxStride gives 1920.
std::uint32_t valid_stride(const std::optional<std::int32_t>& attribute, std::uint32_t row_bytes) {
    // A negative stride is a bottom-up picture, read as too large.
    if (!attribute || *attribute < 0) return row_bytes;
    const auto stride = static_cast<std::uint32_t>(*attribute);
    return stride >= row_bytes && stride <= kMaxStride ? stride : row_bytes;
}

}  // namespace

Status choose_output_type(DecoderState& state) {
    platform::HevcDecoder& transform = *state.transform;
    std::optional<platform::VideoMediaType> chosen;
    // Stops at the first type that fits, or at the first index with no type, which ends the list.
    for (std::uint32_t index = 0; !chosen; ++index) {
        auto offered = transform.output_type(index);
        if (!offered) break;
        if (offered->subtype == VideoSubtype::Nv12 || offered->subtype == VideoSubtype::P010) chosen = std::move(offered);
    }
    if (!chosen) return fail("the decoder offers neither NV12 nor P010 output");
    if (auto set = transform.set_output_type(*chosen); !set) return set;

    PictureLayout& layout = state.layout;
    layout.p010 = chosen->subtype == VideoSubtype::P010;
    layout.full_range = chosen->nominal_range == platform::kNominalRangeFull;
    state.pq = chosen->transfer_function == platform::kTransferSt2084;

    // Read back after the type is set, as the size and stride come from the type now in force, not
    // from the offer. Without a frame size the layout keeps the one it had: the keyframe's at
    // creation, the previous one at a stream change.
    const auto current = transform.current_output_type();
    if (!current) return fail(current.error());
    if (current->frame_size) {
        layout.decoded_width = current->frame_size->width;
        layout.decoded_height = current->frame_size->height;
    }
    // Multiplied in 64 bits so that a huge width cannot wrap past the check; after it the value
    // fits the 32-bit cast below.
    const std::uint64_t row_bytes = std::uint64_t{layout.decoded_width} * layout.bytes_per_sample();
    if (row_bytes > kMaxStride) {
        return fail("pictures {} pixels wide are wider than a decoder's rows may be", layout.decoded_width);
    }
    layout.stride = valid_stride(current->default_stride, static_cast<std::uint32_t>(row_bytes));

    const auto info = transform.output_stream_info();
    if (!info) return fail(info.error());
    state.provides_samples = (info->flags & platform::kProvidesSamples) != 0;
    // The decoder may ask for less than the layout takes up, or for more; the buffer has to
    // satisfy both.
    const std::size_t needed = std::max<std::size_t>(info->size, layout.buffer_size());
    if (needed > std::numeric_limits<std::uint32_t>::max()) {
        return fail("pictures of {}x{} are too large", layout.decoded_width, layout.decoded_height);
    }
    state.output_buffer_size = static_cast<std::uint32_t>(needed);

    log::info(kDecoderLogTarget, "decoder: {}{} output, {}x{}", layout.p010 ? "P010" : "NV12",
              state.pq ? " (HDR, PQ)" : "", layout.decoded_width, layout.decoded_height);
    if (layout.full_range) log::info(kDecoderLogTarget, "decoder: the stream is full range");
    return {};
}

std::optional<std::string> refused_picture_size(std::uint32_t width, std::uint32_t height) {
    // The area is multiplied in 64 bits, so no pair of 32-bit sides can wrap around to a small
    // number and pass.
    const bool fits = width > 0 && height > 0 && width <= protocol::kLargestPictureSide &&
                      height <= protocol::kLargestPictureSide &&
                      std::uint64_t{width} * height <= protocol::kLargestPicturePixels;
    if (fits) return std::nullopt;
    return fmt::format("a keyframe of {}x{} is outside the sizes of a stream (1 to {} pixels a side, {} pixels in all)",
                       width, height, protocol::kLargestPictureSide, protocol::kLargestPicturePixels);
}

std::optional<std::string> refused_stream_size(const protocol::VideoFrame& frame) {
    for (const auto& set : frame.parameter_sets) {
        if (!protocol::is_sequence_parameter_set(set)) continue;
        const auto stream = protocol::sequence_picture_size(set);
        if (!stream) return std::string("a frame carries a sequence parameter set that cannot be read");
        // An encoder pads the picture to whole coding blocks and declares the picture in its
        // window; one without a window leaves the padding in.
        const bool windowed = stream->width != stream->coded_width || stream->height != stream->coded_height;
        // The order matters: the unsigned subtraction would wrap if the announced side were
        // larger. 1080 announced and 1088 coded differ by 8 and pass; 1080 and 1144 differ by 64,
        // a whole block, and do not.
        const auto pads = [](std::uint32_t coded, std::uint32_t announced) {
            return announced <= coded && coded - announced < kLargestCodingBlock;
        };
        // With a window the match must be exact, since the window already leaves the padding out:
        // 1088 coded rows with a window of 1080 agree only with a frame of 1080.
        const bool agrees = windowed ? stream->width == frame.width && stream->height == frame.height
                                     : pads(stream->coded_width, frame.width) && pads(stream->coded_height, frame.height);
        if (!agrees) {
            return fmt::format("a frame of {}x{} carries a stream of {}x{}", frame.width, frame.height, stream->width,
                               stream->height);
        }
    }
    return std::nullopt;
}

Result<DecoderState> make_decoder(const DecoderEnumerator& enumerate, std::uint32_t width, std::uint32_t height) {
    std::unique_ptr<platform::HevcDecoder> transform;
    {
        // Activations are tried in order and one that fails is passed over without its error. Once
        // one succeeds the choice is final: if it later refuses the input type, the others are not
        // tried. The scope releases the rest before the decoder is set up.
        auto activations = enumerate();
        if (!activations) return fail(activations.error());
        for (auto& activate : *activations) {
            auto made = activate();
            if (made) {
                transform = std::move(*made);
                break;
            }
        }
    }
    if (!transform) return fail(std::string(kNoSystemDecoder));

    (void)transform->set_low_latency(true);
    const platform::VideoMediaType input{
        .subtype = VideoSubtype::Hevc,
        .frame_size = platform::FrameSize{width, height},
        .interlace_mode = platform::kInterlaceProgressive,
    };
    if (auto accepted = transform->set_input_type(input); !accepted) {
        return fail(std::move(accepted.error()).context("the decoder refused HEVC input"));
    }

    // Visible and decoded size both start as the announced one. choose_output_type changes only
    // the decoded size, so a decoder that pads 1080 rows to 1088 still yields pictures of 1080.
    DecoderState state{
        .transform = std::move(transform),
        .input_width = width,
        .input_height = height,
        .layout = PictureLayout{.visible_width = width, .visible_height = height,
                                .decoded_width = width, .decoded_height = height},
    };
    if (auto chosen = choose_output_type(state); !chosen) return fail(chosen.error());
    (void)state.transform->start_streaming();
    return state;
}

VideoDecoder::VideoDecoder(DecoderEnumerator enumerate, std::shared_ptr<platform::SharedPictures> shared)
    : enumerate_(std::move(enumerate)), shared_(std::move(shared)) {}

void VideoDecoder::decode(const protocol::VideoFrame& frame, bool hdr_output, PictureCallback& deliver) {
    // The decoder's edge: buffers sized by what a host sends, and whatever the system's decoder
    // allocates inside, may be refused by a machine without overcommit; that costs this picture
    // and the decoder, never the client.
    try {
        decode_frame_or_throw(frame, hdr_output, deliver);
    } catch (const std::bad_alloc&) {
        // The throw may have come halfway through a frame, so the decoder's state cannot be
        // continued; without it the next frame has to be a keyframe.
        state_.reset();
        deliver(std::string(kOutOfMemory));
    }
}

void VideoDecoder::decode_frame_or_throw(const protocol::VideoFrame& frame, bool hdr_output, PictureCallback& deliver) {
    if (!state_ || frame.width != state_->input_width || frame.height != state_->input_height) {
        // Only a keyframe can start a decoder. This report leaves state_ as it is.
        if (!frame.keyframe) {
            deliver(std::string(kWaitingForKeyframe));
            return;
        }
        // Checked before anything is made or reserved for the size: the first output buffer is
        // sized by it until the stream itself says otherwise.
        if (auto refused = refused_picture_size(frame.width, frame.height)) {
            state_.reset();
            deliver(std::move(*refused));
            return;
        }
        if (auto refused = refused_stream_size(frame)) {
            state_.reset();
            deliver(std::move(*refused));
            return;
        }
        auto made = make_decoder(enumerate_, frame.width, frame.height);
        // Dropped before the result is looked at, so that a failed attempt does not leave the
        // decoder of the old size behind.
        state_.reset();
        if (!made) {
            deliver(describe(std::move(made.error()).context("no HEVC decoder")));
            return;
        }
        state_ = std::move(*made);
    } else if (auto refused = refused_stream_size(frame)) {
        // New parameter sets may come with any frame; the decoder would take them as they say.
        state_.reset();
        deliver(std::move(*refused));
        return;
    }
    // Copied for each frame, so switching the HDR view takes effect at the next frame without a
    // new decoder.
    state_->hdr_output = hdr_output;
    // Pictures delivered before the failure stand, and the error follows them. Dropping the
    // decoder keeps later frames from being decoded against a reference that was lost.
    if (auto decoded = decode_frame(frame, deliver); !decoded) {
        state_.reset();
        deliver(describe(decoded.error()));
    }
}

}  // namespace corvane::client
