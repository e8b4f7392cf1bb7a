#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/base/error.hpp"
#include "corvane/platform/pixel_rect.hpp"

// A picture shown in 10 bits with the PQ transfer function, in a window of its own placed under
// the main window's client area (which it lets the mouse pass through): the graphics device, the
// swap chain in the HDR10 colour space, a P010 staging texture and a picture texture, and the
// video processor that scales and converts the picture into the swap chain. Each operation is one
// step of the client's HDR view, which decides when to call which; this seam only carries them
// out, and each failure says what did not happen.
namespace corvane::platform {

// A window's client area: its origin on the screen and its size in pixels.
struct ClientArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ClientArea&, const ClientArea&) = default;
};

// The staging texture while it is open for writing: its luma rows from `data`, `row_pitch` bytes
// apart, then its chroma rows from `data + row_pitch × texture height`.
struct MappedTexture {
    std::uint8_t* data = nullptr;
    std::size_t row_pitch = 0;
    std::size_t size = 0;  // bytes from `data` that may be written
};

class HdrOutput {
public:
    virtual ~HdrOutput() = default;

    // The main window's client area now.
    virtual Result<ClientArea> client_area() = 0;
    // Keeps the view right behind the main window over `area`, without activating it; failures
    // leave it where it was.
    virtual void place(const ClientArea& area) = 0;
    // Hides the view (the main window is minimised) or shows it again.
    virtual void show(bool shown) = 0;
    // The swap chain's buffers at a new size (their count and format kept); the output view and
    // the processor made for the old size are gone.
    virtual Status resize(std::int32_t width, std::int32_t height) = 0;
    // Clears the back buffer to opaque black and presents it.
    virtual Status clear() = 0;
    // New P010 staging and picture textures of an even size, in place of the old ones.
    virtual Status make_textures(std::uint32_t width, std::uint32_t height) = 0;
    virtual Result<MappedTexture> map_staging() = 0;
    // Ends the writing and copies the whole staging texture into the picture texture.
    virtual void unmap_and_copy() = 0;
    // The video processor for pictures of the texture size into a window of the window size:
    // studio-range YCbCr with PQ and BT.2020 in, full-range RGB with PQ and BT.2020 out, on black.
    virtual Status make_processor(std::uint32_t texture_width, std::uint32_t texture_height, std::int32_t window_width,
                                  std::int32_t window_height) = 0;
    // The processor's output view on back buffer 0.
    virtual Status make_output_view() = 0;
    // Draws the picture texture's `source` into `destination` of the back buffer, and presents.
    virtual Status draw(const PixelRect& source, const PixelRect& destination) = 0;
};

// The HDR output over a main window (its native handle), shown and black; or why there is none.
Result<std::unique_ptr<HdrOutput>> open_hdr_output(std::uintptr_t main_window);

}  // namespace corvane::platform
