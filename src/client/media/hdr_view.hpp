#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/platform/hdr_output.hpp"
#include "media/picture_conversion.hpp"

// The HDR view: a P010 picture of an HDR10 stream shown in 10 bits, under the main window's
// client area, while the stream is HDR and the screen shows HDR. The window makes the view,
// uploads each picture, presents at each frame it draws, and drops the view at the end of the
// session, when either condition ends, or after any failure here.
namespace corvane::client {

class HdrView {
public:
    explicit HdrView(std::unique_ptr<platform::HdrOutput> output) : output_(std::move(output)) {}

    // Keeps the view with the main window: hidden while it is minimised, over its client area
    // otherwise. An area that cannot be read is left alone.
    void follow_main_window(bool minimised);

private:
    friend Result<HdrView> create_hdr_view(std::unique_ptr<platform::HdrOutput> output);
    friend Status upload_p010(HdrView& view, const P010Picture& picture, std::uint32_t visible_width,
                              std::uint32_t visible_height);
    friend Status present_hdr_frame(HdrView& view, const platform::PixelRect& source,
                                    const platform::PixelRect& destination);

    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };
    struct ProcessorFor {
        Size texture;
        std::int32_t window_width = 0;
        std::int32_t window_height = 0;
        friend bool operator==(const ProcessorFor&, const ProcessorFor&) = default;
    };

    std::unique_ptr<platform::HdrOutput> output_;
    std::int32_t swap_width_ = 0;
    std::int32_t swap_height_ = 0;
    std::optional<Size> textures_;
    Size visible_;
    std::optional<ProcessorFor> processor_;
    bool output_view_ = false;
};

// The view over the main window whose HDR output is given, cleared to black.
Result<HdrView> create_hdr_view(std::unique_ptr<platform::HdrOutput> output);

// The picture into the view's textures; a full-range picture is stored in the studio range.
Status upload_p010(HdrView& view, const P010Picture& picture, std::uint32_t visible_width,
                   std::uint32_t visible_height);

// Draws `source` (picture pixels, limited to the visible size) into `destination` (the main
// window's client pixels), black elsewhere; black alone before the first upload.
Status present_hdr_frame(HdrView& view, const platform::PixelRect& source, const platform::PixelRect& destination);

// A full-range 10-bit sample in the studio range, still in the upper bits of its word.
std::uint16_t studio_luma(std::uint16_t word);
std::uint16_t studio_chroma(std::uint16_t word);

}  // namespace corvane::client
