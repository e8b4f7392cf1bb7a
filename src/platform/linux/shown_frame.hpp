#pragma once

#include <array>
#include <cstdint>
#include <vector>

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
};

// The frame the window shows now, kept as bytes, so that a frame that would draw the very same
// can be told apart without drawing it: on a machine without a graphics card each drawing of the
// window costs the renderer every pixel, and most frames of a session change nothing.
class ShownFrame {
public:
    // Takes in the frame about to be drawn; true when it differs from the one taken in before (or
    // is the first).
    bool take(const FrameContent& frame);

private:
    std::vector<std::uint8_t> shown_;
    // The bytes of the frame being taken in; its room is kept for the next frame.
    std::vector<std::uint8_t> next_;
    bool any_ = false;
};

}  // namespace corvane::platform
