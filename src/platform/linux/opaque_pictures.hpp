#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/platform/pixel_rect.hpp"

struct ImDrawCmd;
struct ImDrawData;
struct ImDrawList;

namespace corvane::platform {

class GlTextures;

// The window's opaque pictures (the host's video, whose stream is the size of the window's
// picture), drawn one picture pixel for one screen pixel without the toolkit's blending, with a
// shader that only reads the texture and without filtering: then Mesa's llvmpipe copies the
// picture's rows into the framebuffer (and drops what the picture covers), where the toolkit's own
// drawing would blend a filtered sample into every pixel, a frame costing tens of milliseconds of
// processor time. What the screen shows is the same. (The textures stay RGBA: this Mesa shows
// textures kept in the framebuffer's BGRA order, which it would copy even faster, black through
// the toolkit's shader once they have been drawn.)
//
// Used on the window's thread with its OpenGL context current.
class OpaquePictures {
public:
    OpaquePictures() = default;
    OpaquePictures(const OpaquePictures&) = delete;
    OpaquePictures& operator=(const OpaquePictures&) = delete;
    ~OpaquePictures();

    // Marks the frame's commands that draw an opaque texture untinted, a texel on each pixel, to
    // be drawn here, as the toolkit's renderer calls them back, each followed by the toolkit's own
    // state again. The draw data must stay as it is until it has been rendered.
    void take_over(ImDrawData& frame, const GlTextures& textures, int framebuffer_height);

    // Frees the program and the sampler while the context still exists.
    void release();

private:
    static void draw_command(const ImDrawList* list, const ImDrawCmd* command);
    void draw(const ImDrawCmd& command);
    bool make_program();

    const ImDrawData* frame_ = nullptr;
    const GlTextures* textures_ = nullptr;
    int framebuffer_height_ = 0;
    // Made on first use: 0 until then, and for good when the context refuses them.
    unsigned program_ = 0;
    unsigned nearest_ = 0;
    int projection_ = -1;
    int texture_ = -1;
    bool failed_ = false;
};

// How the screen's pixels fall on the texture's: the texel of each pixel's centre, exactly
// (nearest and linear filtering agree), or not.
struct QuadMapping {
    // The quad in framebuffer pixels and in texture coordinates (0..1), left, top, right, bottom.
    float pixels[4];
    float uv[4];
};
bool maps_pixel_for_texel(const QuadMapping& quad, unsigned texture_width, unsigned texture_height);

// The framebuffer pixels a command may touch: its vertices' bounds within its clip rectangle.
struct PixelReach {
    float left, top, right, bottom;
};
PixelReach reach_of(const ImDrawList& list, const ImDrawCmd& command, const ImDrawData& frame);
bool lies_within(const PixelReach& reach, const PixelRect& place);

// The one place the frame shows the opaque texture `texture` (of that many texels), when it is drawn there untinted, a
// texel on each pixel, within whole pixels, and what the frame draws after it covers at most a
// few small parts of it (`covers`): what windows of their own there may show instead (the framebuffer's
// pixels; the texel at the place's top left corner).
struct LonePicture {
    ImDrawCmd* command = nullptr;
    PixelRect place{};
    std::int32_t source_x = 0;
    std::int32_t source_y = 0;
    // Where the frame's later drawing reaches into the picture, within `place`: a few rectangles
    // apart from each other.
    std::vector<PixelRect> covers{};
};
std::optional<LonePicture> lone_picture(ImDrawData& frame, void* texture, std::uint32_t texture_width,
                                        std::uint32_t texture_height);

// Leaves the command out of this frame's drawing.
void leave_undrawn(ImDrawCmd& command);

// The clip rectangles of the frame's commands, in order, to narrow the frame and widen it again.
std::vector<float> clip_rects(const ImDrawData& frame);
// Takes the frame's drawing to what comes after `picture` within `part` (framebuffer pixels):
// the commands up to the picture and the picture itself draw nothing (an opaque picture hides
// them), each later one's clip rectangle of `clips` is narrowed to `part`.
void narrow_after(ImDrawData& frame, const std::vector<float>& clips, const PixelRect& part, const ImDrawCmd& picture);

}  // namespace corvane::platform
