#pragma once

#include <variant>

#include "corvane/base/error.hpp"
#include "video/capture_region.hpp"
#include "video/captured_frame.hpp"
#include "video/duplication.hpp"

// The desktop image in the stream's picture: the latest image is copied the moment it arrives
// (the duplication's own must be let go at once), and converted, cropped to the region and scaled
// to the stream's size in one pass of the video processor when the pacer lets a picture out. With
// an encoder device the pictures go to the encoder as textures from a pool of at most 8, reused
// once the encoder has let go of them; otherwise they are read back into memory.
namespace corvane::host {

inline constexpr std::size_t kOutputPool = 8;

// Copies a new desktop image, making the copy texture and converter anew at the first image and
// whenever the image's size changes.
Status copy_desktop_image(Duplication& duplication, const platform::GraphicsTexture& image);

// Takes the image of a duplication that keeps it unchanged until its next read as the converter's
// source, without a copy; the converter is made anew at the first image and whenever the size
// changes.
Status use_desktop_image(Duplication& duplication, std::shared_ptr<const platform::GraphicsTexture> image);

struct ConvertedPicture {
    FramePayload payload;
    double convert_ms = 0;
};

// Every pool texture is still held by the encoder: the picture is left out.
struct LeftOut {};

using Conversion = std::variant<ConvertedPicture, LeftOut, Error>;

// Converts the copied image; `start` is when the caller began the step.
Conversion convert_frame(Duplication& duplication, const CaptureRegion& region, CaptureClock& clock,
                         CaptureClock::TimePoint start);

// The region's rectangle of a source of that size: rounded to whole pixels, at least 2 wide and
// high, inside the source.
platform::PixelRect region_source_rect(const RegionRect& region, std::uint32_t source_width,
                                        std::uint32_t source_height);

}  // namespace corvane::host
