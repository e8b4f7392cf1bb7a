/*
 * Turns a desktop image into a picture of the stream's size and format, in two steps that share
 * the duplication's state. First the image is taken, either copied into a texture of the
 * conversion device or held by reference, and the converter is built if there is none or the
 * image's size changed. Then the held image is scaled and converted, into a pooled texture when
 * there is an encoder device, otherwise into one output texture that is read back to memory. The
 * image stays held, so it can be converted again without a new one.
 */
#include "video/desktop_conversion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvane/base/log.hpp"
#include "video/video_log.hpp"

namespace corvane::host {
namespace {

// Rounded half away from zero, then into an i32: saturating, NaN as 0.
std::int32_t rounded_i32(double value) {
    // NaN would pass both comparisons below and reach the cast, which is undefined for it as for
    // values out of range.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

// Makes the processor, the optional copy texture and the output first and stores them last, so an
// early return leaves the duplication as it was. Without `with_copy` the old copy is dropped, and
// a later copied image builds again.
Status build_converter(Duplication& duplication, const platform::TextureDescription& image, bool with_copy) {
    auto& device = *duplication.conversion_device;
    const platform::VideoProcessorContent content{image.width, image.height, duplication.output_width,
                                                  duplication.output_height, duplication.frame_rate};
    auto processor = device.create_video_processor(content);
    if (!processor) return fail(std::move(processor.error()));
    // The copy texture needs a definite format, so an image that names none is given BGRA8.
    auto copy_format = image.format == platform::TextureFormat::Unknown ? platform::TextureFormat::Bgra8 : image.format;
    std::shared_ptr<platform::GraphicsTexture> copy;
    if (with_copy) {
        auto made = device.create_texture({image.width, image.height, copy_format});
        if (!made) return fail(std::move(made.error()));
        copy = std::move(*made);
    }
    const auto format = texture_format(frame_format(duplication.hdr));
    auto output = device.create_texture({duplication.output_width, duplication.output_height, format});
    if (!output) return fail(std::move(output.error()));

    // In an HDR stream only an FP16 image is read as linear light; an image of another format is
    // read as gamma-encoded and still comes out as PQ.
    if (duplication.hdr) {
        (*processor)->set_stream_colour_space(image.format == platform::TextureFormat::Rgba16Float
                                                  ? platform::ColourSpace::RgbFullG10P709
                                                  : platform::ColourSpace::RgbFullG22P709);
        (*processor)->set_output_colour_space(platform::ColourSpace::YcbcrStudioG2084P2020);
    } else {
        (*processor)->set_stream_colour_space(platform::ColourSpace::RgbFullG22P709);
        (*processor)->set_output_colour_space(platform::ColourSpace::YcbcrStudioG22P709);
    }
    // Only a build that went through replaces the old copy and converter.
    duplication.copy = std::move(copy);
    duplication.source_width = image.width;
    duplication.source_height = image.height;
    // The pool starts empty, since its textures belong to the previous build. Those the encoder
    // still holds live on through its own references.
    duplication.converter = Converter{std::move(*processor), std::move(*output), {}};
    return {};
}

// The first pool texture the encoder has let go of, or a new one while the pool has room.
Result<Converter::OutputSlot*> free_slot(Duplication& duplication) {
    // A texture is free when its reference count is back at the count noted when it was made. With
    // a base of 1, a picture held by the encoder makes it 2, and the slot is passed over until
    // that reference goes.
    auto& pool = duplication.converter->pool;
    for (auto& slot : pool)
        if (slot.texture.use_count() <= slot.base_count) return &slot;
    // A null slot is not an error: the caller leaves this picture out.
    if (pool.size() >= kOutputPool) return nullptr;
    auto texture = duplication.conversion_device->create_texture(
        {duplication.output_width, duplication.output_height, texture_format(frame_format(duplication.hdr))});
    if (!texture) return fail(std::move(texture.error()));
    pool.push_back({std::move(*texture), 0});
    // Counted once the pool holds the texture and the move has emptied the local result, so the
    // base covers just the references that stay for good.
    pool.back().base_count = pool.back().texture.use_count();
    return &pool.back();
}

FramePayload::Memory read_back(const platform::GraphicsTexture& output, FrameFormat format) {
    const auto& description = output.description();
    const auto row = frame_row_bytes(description.width, format);
    // Chroma adds half as many rows as luma: 1920 x 1080 has 1080 + 540 = 1620 rows, of 1920 bytes
    // in NV12 and 3840 in P010.
    const std::size_t rows = description.height + description.height / 2;
    FramePayload::Memory memory;
    memory.bytes.resize(row * rows);
    const auto source = output.bytes();
    if (output.row_pitch() == row) {
        std::memcpy(memory.bytes.data(), source.data(), row * rows);
    } else {
        // The texture's rows are padded to its pitch, so each is copied alone and the padding left
        // behind.
        for (std::size_t y = 0; y < rows; ++y)
            std::memcpy(memory.bytes.data() + y * row, source.data() + y * output.row_pitch(), row);
    }
    return memory;
}

}  // namespace

platform::PixelRect region_source_rect(const RegionRect& region, std::uint32_t source_width,
                                        std::uint32_t source_height) {
    // At least 2, so that the upper bounds below are never under the lower ones, which
    // `std::clamp` requires.
    const auto width = static_cast<std::int32_t>(std::max<std::uint32_t>(source_width, 2));
    const auto height = static_cast<std::int32_t>(std::max<std::uint32_t>(source_height, 2));
    const double w = width;
    const double h = height;
    // Stopping 2 short of the edge leaves room for a rectangle at least 2 pixels wide. On a width
    // of 1920, x = 0.5 and width = 0.5 give 960..1920; x = 1 gives 1918..1920.
    const std::int32_t left = std::clamp(rounded_i32(region.x * w), 0, width - 2);
    const std::int32_t top = std::clamp(rounded_i32(region.y * h), 0, height - 2);
    const std::int32_t right = std::clamp(rounded_i32((region.x + region.width) * w), left + 2, width);
    const std::int32_t bottom = std::clamp(rounded_i32((region.y + region.height) * h), top + 2, height);
    return {left, top, right, bottom};
}

Status copy_desktop_image(Duplication& duplication, const platform::GraphicsTexture& image) {
    const auto& description = image.description();
    if (!duplication.copy || !duplication.converter || description.width != duplication.source_width ||
        description.height != duplication.source_height) {
        if (auto built = build_converter(duplication, description, true); !built) return built;
    }
    // Conversion prefers an image held in place, so one left here would be shown instead of the
    // new copy.
    duplication.in_place.reset();
    // The devices of this system share the process's memory: the capture device copies straight
    // into the conversion device's texture.
    return duplication.capture_device->copy_texture(*duplication.copy, image);
}

Status use_desktop_image(Duplication& duplication, std::shared_ptr<const platform::GraphicsTexture> image) {
    const auto& description = image->description();
    if (!duplication.converter || description.width != duplication.source_width ||
        description.height != duplication.source_height) {
        if (auto built = build_converter(duplication, description, false); !built) return built;
    }
    // The reference keeps the texture alive for later conversions, and the image held before is
    // let go.
    duplication.in_place = std::move(image);
    return {};
}

Conversion convert_frame(Duplication& duplication, const CaptureRegion& region, CaptureClock& clock,
                         CaptureClock::TimePoint start) {
    if ((!duplication.copy && !duplication.in_place) || !duplication.converter) return Error("no desktop image yet");
    const platform::GraphicsTexture& source = duplication.in_place ? *duplication.in_place : *duplication.copy;
    auto& converter = *duplication.converter;
    const bool on_card = duplication.encoder_device != nullptr;

    Converter::OutputSlot* slot = nullptr;
    // The slot is chosen before any conversion work, so a full pool costs none.
    if (on_card) {
        auto chosen = free_slot(duplication);
        if (!chosen) return std::move(chosen.error());
        slot = *chosen;
        if (!slot) {
            duplication.frames_left_out += 1;
            // Warns at 1, 2, 4, 8 and so on left-out frames, so a long stall does not flood the
            // log.
            if (std::has_single_bit(duplication.frames_left_out))
                log::warn(kCaptureLog, "capture: the encoder holds all {} frames it was given; {} left out so far",
                          kOutputPool, duplication.frames_left_out);
            return LeftOut{};
        }
    }

    // Set for each picture, so that a changed or removed region takes effect at the next
    // conversion.
    if (region) {
        converter.processor->set_source_rect(
            region_source_rect(*region, duplication.source_width, duplication.source_height));
    } else {
        converter.processor->set_source_rect(std::nullopt);
    }
    auto& target = on_card ? *slot->texture : *converter.output;
    // On failure the slot's texture has not been shared yet, so it stays free for the next
    // picture.
    if (auto done = converter.processor->blt(source, target); !done)
        return std::move(done.error()).context("the video processor refused the frame");

    if (on_card) {
        // Sharing the texture raises its count, which keeps the slot from being written again
        // while the picture is held.
        return ConvertedPicture{FramePayload{FramePayload::Texture{slot->texture}},
                                milliseconds_between(start, clock.now())};
    }
    // Taken before the read-back, so the copy into memory does not count as conversion time. The
    // single output texture can be reused at once, because the picture gets its own bytes.
    const double convert_ms = milliseconds_between(start, clock.now());
    return ConvertedPicture{FramePayload{read_back(*converter.output, frame_format(duplication.hdr))}, convert_ms};
}

}  // namespace corvane::host
