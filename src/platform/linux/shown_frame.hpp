#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/platform/pixel_rect.hpp"

struct ImDrawData;

namespace corvane::platform {

// Everything a frame puts on the screen: the toolkit's draw lists (vertices, indices and commands
// with their clip rectangles and textures), the framebuffer's size and scale, the clear colour, and
// which writes of the textures it sees.
struct FrameContent {
    const ImDrawData& draw_data;
    std::array<int, 2> framebuffer{};
    std::array<float, 4> clear_colour{};
    // Counts every rewrite of a texture, so that a new picture in the same texture is a change.
    std::uint64_t texture_writes = 0;
    // Counts every change of the font atlas's texture: the same places in it may hold other glyphs.
    std::uint64_t font_builds = 0;
    // The pictures given to the picture window, while the frame draws them itself (else 0), and
    // whether the picture window shows the picture instead.
    std::uint64_t picture_writes = 0;
    bool picture_aside = false;
    // The framebuffer's pixels that windows of their own cover (the picture's): drawing that lies
    // wholly within them does not show, and is counted apart (hidden_changed).
    std::optional<PixelRect> hidden{};
};

// The frame the window shows now, kept as bytes, so that a frame that would draw the very same
// can be told apart without drawing it: on a machine without a graphics card each drawing of the
// window costs the renderer every pixel, and most frames of a session change nothing.
class ShownFrame {
public:
    // Takes in the frame about to be drawn; true when it differs from the one taken in before (or
    // is the first).
    bool take(const FrameContent& frame);
    // Whether the drawing within the hidden part differs from the last frame's (true for the
    // first frame, and when the hidden part itself moved).
    bool hidden_changed() const { return hidden_changed_; }

private:
    std::vector<std::uint8_t> shown_;
    // The bytes of the frame being taken in; its room is kept for the next frame.
    std::vector<std::uint8_t> next_;
    std::vector<std::uint8_t> hidden_shown_;
    std::vector<std::uint8_t> hidden_next_;
    bool any_ = false;
    bool hidden_changed_ = true;
};

}  // namespace corvane::platform
