#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "corvane/platform/pixel_rect.hpp"
#include "corvane/platform/shared_pictures.hpp"

namespace corvane::platform {

// The host's picture in an X window of its own inside the toolkit's window, put there from shared
// memory (MIT-SHM): where nothing of the toolkit's drawing lies over the picture, a new picture
// costs the X server one copy of its pixels, and the window's OpenGL frame is not drawn again
// (on a machine without a graphics card each drawing of that frame is every pixel of the window
// through Mesa's llvmpipe). The window takes no input of its own (its input shape is empty, so
// for the X server the pointer over it is over the toolkit's window): pointer and key events go
// to the toolkit's window, which places it.
//
// The pictures are kept in the X server's 32-bit order (blue, green, red, a spare byte set to
// 255) in a few shared images: one holds the latest picture, the server may still be reading
// another, and the others are written. Those of the latest picture's size are lent out (shared())
// for the decoder to write the next pictures straight into, so that a picture costs the window's
// thread no copy at all. Used on the window's thread, but for the lending.
class PictureWindow {
public:
    // A connection of its own to the X server that DISPLAY names and an unmapped child of the
    // window `parent`; none (with the reason logged) when the server has no MIT-SHM or SHAPE, cannot
    // attach this process's shared memory, or keeps the window's pixels in another order.
    static std::unique_ptr<PictureWindow> open(unsigned long parent);
    ~PictureWindow();
    PictureWindow(const PictureWindow&) = delete;
    PictureWindow& operator=(const PictureWindow&) = delete;

    // Takes a picture of width × height RGBA pixels (alpha ignored); false, with nothing
    // changed, when the bytes are not that many or the shared image cannot be made.
    bool put(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);
    // Takes a picture written into an image it lent as the latest one (`picture` is then empty);
    // false, with `picture` left as it was, when it did not lend it or its connection is lost
    // (then it lends no more).
    bool put_shared(SharedPicture& picture);
    // The lender of its images (any thread); it lends nothing once the window has gone, and the
    // memory of an image still lent then stays until the last lent picture goes.
    std::shared_ptr<SharedPictures> shared() const;

    // The latest picture as the X server's 32-bit pixels, top row first, `stride` bytes a row;
    // empty before the first.
    struct Pixels {
        std::span<const std::uint8_t> bytes;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::size_t stride = 0;
    };
    Pixels latest() const;

    // Shows the latest picture's part that starts at `source_x`, `source_y` at `place` (the parent's
    // pixels) and sends it to the server when it is new there: a new picture, a new place, or the
    // window's contents lost to an exposure.
    void show(const PixelRect& place, std::int32_t source_x, std::int32_t source_y);
    // Takes the window off the screen (and the cover with it); the parent's own drawing shows
    // there again.
    void hide();
    bool shown() const;

    // Small windows above the picture, for the parts of the frame drawn over it (the host's
    // pointer, the edge of a bar), kCovers at most: cover `which` at `place` in the parent's
    // pixels (within the shown picture) shows `overlay` over the picture. `overlay` is what the
    // frame draws there without the picture and what lies under it: `place` width × height pixels
    // of premultiplied blue, green, red and alpha (how much of the picture it hides), bottom row
    // first (as OpenGL reads them). A cover keeps its overlay: each new picture shown (`show`) is
    // shown under it without the frame drawing it again.
    static constexpr std::size_t kCovers = 4;
    void show_cover(std::size_t which, const PixelRect& place, std::span<const std::uint8_t> overlay_bottom_up);
    // Takes the covers from `which` on off the screen.
    void hide_covers(std::size_t which = 0);

private:
    struct State;
    explicit PictureWindow(std::unique_ptr<State> state);
    void take_events();

    std::unique_ptr<State> state_;
};

// How rgba_to_bgrx runs: all forms give the same bytes. Fastest is the widest the processor has;
// a form it lacks falls back to the next narrower one.
enum class SwapPath { Fastest, Avx2, Sse2, Scalar };

// Writes `pixels` RGBA pixels as blue, green, red and 255.
void rgba_to_bgrx(const std::uint8_t* rgba, std::uint8_t* bgrx, std::size_t pixels, SwapPath path = SwapPath::Fastest);

// Writes `pixels` pixels of `over` (premultiplied blue, green, red, alpha) laid over `under`
// (blue, green, red, spare) as blue, green, red and 255: over + under × (1 − alpha), each rounded
// to the nearest.
void compose_over(const std::uint8_t* over, const std::uint8_t* under, std::uint8_t* bgrx, std::size_t pixels);

}  // namespace corvane::platform
