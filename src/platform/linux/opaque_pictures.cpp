/*
 * Draws opaque, unscaled pictures in an ImGui frame with a plain texel-copying program instead of
 * the toolkit's blended one, and finds the frame whose single picture could be copied straight to
 * its place. Both paths accept only an untinted, upright quad that puts one texel on one pixel.
 * For drawing, take_over turns such commands into callbacks, and the renderer later calls draw for
 * each while the frame and the OpenGL context are still there. For copying, lone_picture gives the
 * picture's place, its source offset and the parts drawn over it, and clip_rects with narrow_after
 * confine a later drawing to one part. The OpenGL entry points are shared by the whole process and
 * are filled on the first make_program.
 */
#include "linux/opaque_pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "corvane/base/log.hpp"
#include "linux/gl_textures.hpp"

namespace corvane::platform {
namespace {

constexpr std::string_view kPicturesLog = "corvane::window";

// Only the texture's colour: a shader that llvmpipe can run as a copy of texels.
constexpr const char* kVertexShader = R"(#version 130
uniform mat4 projection;
in vec2 position;
in vec2 place;
out vec2 texel_place;
void main() {
    texel_place = place;
    gl_Position = projection * vec4(position, 0.0, 1.0);
}
)";

constexpr const char* kFragmentShader = R"(#version 130
uniform sampler2D picture;
in vec2 texel_place;
out vec4 colour;
void main() {
    colour = texture(picture, texel_place);
}
)";

// These slots are tied to the shader's input names before linking, and draw feeds the same
// numbers.
constexpr GLuint kPositionAttribute = 0;
constexpr GLuint kPlaceAttribute = 1;

// The calls of OpenGL 2.0 to 3.3 this needs, from the context (the window's library exports only
// the oldest ones for certain); all of them or none.
struct GlCalls {
    PFNGLCREATESHADERPROC create_shader = nullptr;
    PFNGLSHADERSOURCEPROC shader_source = nullptr;
    PFNGLCOMPILESHADERPROC compile_shader = nullptr;
    PFNGLGETSHADERIVPROC get_shader = nullptr;
    PFNGLDELETESHADERPROC delete_shader = nullptr;
    PFNGLCREATEPROGRAMPROC create_program = nullptr;
    PFNGLATTACHSHADERPROC attach_shader = nullptr;
    PFNGLBINDATTRIBLOCATIONPROC bind_attribute = nullptr;
    PFNGLLINKPROGRAMPROC link_program = nullptr;
    PFNGLGETPROGRAMIVPROC get_program = nullptr;
    PFNGLDELETEPROGRAMPROC delete_program = nullptr;
    PFNGLGETUNIFORMLOCATIONPROC uniform_location = nullptr;
    PFNGLUSEPROGRAMPROC use_program = nullptr;
    PFNGLUNIFORMMATRIX4FVPROC uniform_matrix = nullptr;
    PFNGLUNIFORM1IPROC uniform_int = nullptr;
    PFNGLACTIVETEXTUREPROC active_texture = nullptr;
    PFNGLENABLEVERTEXATTRIBARRAYPROC enable_attribute = nullptr;
    PFNGLVERTEXATTRIBPOINTERPROC attribute_pointer = nullptr;
    PFNGLDRAWELEMENTSBASEVERTEXPROC draw_elements = nullptr;
    PFNGLGENSAMPLERSPROC gen_samplers = nullptr;
    PFNGLSAMPLERPARAMETERIPROC sampler_parameter = nullptr;
    PFNGLBINDSAMPLERPROC bind_sampler = nullptr;
    PFNGLDELETESAMPLERSPROC delete_samplers = nullptr;

    // Needs a current context, as GLFW looks the names up there. The chain stops at the first
    // missing call and leaves the later pointers null, so after false none of them may be relied
    // on.
    bool load() {
        const auto get = [](auto& call, const char* name) {
            call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(glfwGetProcAddress(name));
            return call != nullptr;
        };
        return get(create_shader, "glCreateShader") && get(shader_source, "glShaderSource") &&
               get(compile_shader, "glCompileShader") && get(get_shader, "glGetShaderiv") &&
               get(delete_shader, "glDeleteShader") && get(create_program, "glCreateProgram") &&
               get(attach_shader, "glAttachShader") && get(bind_attribute, "glBindAttribLocation") &&
               get(link_program, "glLinkProgram") && get(get_program, "glGetProgramiv") &&
               get(delete_program, "glDeleteProgram") && get(uniform_location, "glGetUniformLocation") &&
               get(use_program, "glUseProgram") && get(uniform_matrix, "glUniformMatrix4fv") &&
               get(uniform_int, "glUniform1i") && get(active_texture, "glActiveTexture") &&
               get(enable_attribute, "glEnableVertexAttribArray") &&
               get(attribute_pointer, "glVertexAttribPointer") && get(draw_elements, "glDrawElementsBaseVertex") &&
               get(gen_samplers, "glGenSamplers") && get(sampler_parameter, "glSamplerParameteri") &&
               get(bind_sampler, "glBindSampler") && get(delete_samplers, "glDeleteSamplers");
    }
};

// One table for every OpenGLPictures-style user in the process; callers do not test the pointers,
// so load must have succeeded before any of them is called.
GlCalls& gl() {
    static GlCalls calls;
    return calls;
}

// Gives 0 when the source does not compile, with the failed shader already deleted; otherwise the
// caller owns the shader.
GLuint compiled(GLenum kind, const char* source) {
    const GLuint shader = gl().create_shader(kind);
    gl().shader_source(shader, 1, &source, nullptr);
    gl().compile_shader(shader);
    GLint ok = GL_FALSE;
    gl().get_shader(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    gl().delete_shader(shader);
    return 0;
}

// The vertices of a command, in the order its indices give them.
template <typename Visit>
void for_each_vertex(const ImDrawList& list, const ImDrawCmd& command, Visit visit) {
    for (unsigned i = 0; i < command.ElemCount; ++i) {
        // Indices count from the command's own first vertex: with VtxOffset 100, an index of 2
        // means vertex 102 of the list.
        const auto index = list.IdxBuffer[static_cast<int>(command.IdxOffset + i)];
        visit(list.VtxBuffer[static_cast<int>(command.VtxOffset + index)]);
    }
}

// White here includes full alpha. The copying shader ignores vertex colours, so a tinted or faded
// image would lose its tint if it got through. A command without indices counts as untinted, which
// is why callers skip empty ones first.
bool untinted(const ImDrawList& list, const ImDrawCmd& command) {
    bool white = true;
    for_each_vertex(list, command, [&](const ImDrawVert& vertex) { white = white && vertex.col == IM_COL32_WHITE; });
    return white;
}

// A quad's corners (two triangles over four vertices, as the toolkit's images are), or none.
std::optional<QuadMapping> quad_of(const ImDrawList& list, const ImDrawCmd& command, const ImDrawData& frame) {
    // Six indices are two triangles; the shape itself is proved by the two passes below, the first
    // finding the bounds and the second holding each vertex against them.
    if (command.ElemCount != 6) return std::nullopt;
    ImVec2 low_position(INFINITY, INFINITY), high_position(-INFINITY, -INFINITY);
    ImVec2 low_uv(INFINITY, INFINITY), high_uv(-INFINITY, -INFINITY);
    bool matched = true;
    for_each_vertex(list, command, [&](const ImDrawVert& v) {
        low_position = ImVec2(std::min(low_position.x, v.pos.x), std::min(low_position.y, v.pos.y));
        high_position = ImVec2(std::max(high_position.x, v.pos.x), std::max(high_position.y, v.pos.y));
        low_uv = ImVec2(std::min(low_uv.x, v.uv.x), std::min(low_uv.y, v.uv.y));
        high_uv = ImVec2(std::max(high_uv.x, v.uv.x), std::max(high_uv.y, v.uv.y));
    });
    // Each corner's texture place must be the matching corner's: no turn, no mirror.
    for_each_vertex(list, command, [&](const ImDrawVert& v) {
        // A vertex on the left edge must carry the lowest u, one on the right the highest, and
        // likewise for v. A mirrored image has its highest u on the left and fails; so does a
        // vertex that lies on neither edge.
        const bool left = v.pos.x == low_position.x;
        const bool top = v.pos.y == low_position.y;
        matched = matched && (left || v.pos.x == high_position.x) && (top || v.pos.y == high_position.y) &&
                  v.uv.x == (left ? low_uv.x : high_uv.x) && v.uv.y == (top ? low_uv.y : high_uv.y);
    });
    if (!matched) return std::nullopt;
    const ImVec2 scale = frame.FramebufferScale;
    const ImVec2 origin = frame.DisplayPos;
    // Positions go from display units to framebuffer pixels: x 110 with origin 10 and scale 2
    // becomes pixel 200. Texture coordinates stay as fractions of the texture.
    return QuadMapping{
        .pixels = {(low_position.x - origin.x) * scale.x, (low_position.y - origin.y) * scale.y,
                   (high_position.x - origin.x) * scale.x, (high_position.y - origin.y) * scale.y},
        .uv = {low_uv.x, low_uv.y, high_uv.x, high_uv.y},
    };
}

}  // namespace

bool maps_pixel_for_texel(const QuadMapping& quad, unsigned texture_width, unsigned texture_height) {
    // Closer than this to whole pixels and to a scale of one, the sample of each pixel's centre is
    // the centre of a texel, whichever the filter.
    constexpr double kSlack = 1.0 / 256;
    // Tests one axis, by length and by offset. A quad from pixel 10 to 650 showing all of 640
    // texels has equal spans and a shift of 10, so it passes; moved to 10.5 the shift is half a
    // pixel off, and drawn 1280 wide the spans differ, so both fail.
    const auto along = [&](int low, int high, unsigned texels) {
        const double span_pixels = static_cast<double>(quad.pixels[high]) - quad.pixels[low];
        const double first_texel = static_cast<double>(quad.uv[low]) * texels;
        const double span_texels = (static_cast<double>(quad.uv[high]) - quad.uv[low]) * texels;
        const double shift = quad.pixels[low] - first_texel;
        return span_texels > 0 && std::abs(span_pixels - span_texels) < kSlack &&
               std::abs(shift - std::round(shift)) < kSlack;
    };
    return along(0, 2, texture_width) && along(1, 3, texture_height);
}

namespace {

// The parts of the picture that the frame's drawing over it may take (the host's pointer, the edge
// of a bar): at most this many, each at most this many pixels; more, and the frame draws the
// picture.
constexpr std::size_t kMostCovers = 4;
// An area, not a side: a cover of 512 by 128 is exactly at the limit and still allowed.
constexpr std::int64_t kLargestCover = 256 * 256;
// Parts closer than this (pixels) go into one cover.
constexpr std::int32_t kCoverReach = 16;

// Adds a part to the covers, joining it with each it lies near.
void add_cover(std::vector<PixelRect>& covers, PixelRect part) {
    // The gap must be under the reach on both axes: a part ending at 100 is near one starting at
    // 115, but not one starting at 116.
    const auto near = [](const PixelRect& a, const PixelRect& b) {
        return a.left < b.right + kCoverReach && b.left < a.right + kCoverReach && a.top < b.bottom + kCoverReach &&
               b.top < a.bottom + kCoverReach;
    };
    for (auto it = covers.begin(); it != covers.end();) {
        if (!near(*it, part)) {
            ++it;
            continue;
        }
        part = PixelRect{std::min(part.left, it->left), std::min(part.top, it->top), std::max(part.right, it->right),
                         std::max(part.bottom, it->bottom)};
        // Grown, it may now lie near one passed over before.
        covers.erase(it);
        // Each restart follows an erase, so the loop ends; what remains in the list lies near
        // neither the grown part nor, as this holds after each call, one another.
        it = covers.begin();
    }
    covers.push_back(part);
}

// Closer than this to a whole pixel counts as on it.
constexpr float kEdgeSlack = 1.0f / 256;

bool whole(float value) { return std::abs(value - std::round(value)) < kEdgeSlack; }

// The comparisons are strict, so drawing that only touches the edge of the place does not count as
// over it.
bool overlap(const PixelReach& reach, const PixelRect& place) {
    return reach.left < static_cast<float>(place.right) && static_cast<float>(place.left) < reach.right &&
           reach.top < static_cast<float>(place.bottom) && static_cast<float>(place.top) < reach.bottom;
}

// The renderer calls a command's callback instead of drawing its triangles, so an empty one makes
// the command vanish.
void draw_nothing(const ImDrawList*, const ImDrawCmd*) {}

}  // namespace

// Takes the box round the command's vertices, cuts it with the clip rectangle and converts it to
// framebuffer pixels. It is a bound, not the exact shape: a thin diagonal line reaches its whole
// box.
PixelReach reach_of(const ImDrawList& list, const ImDrawCmd& command, const ImDrawData& frame) {
    PixelReach bounds{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for_each_vertex(list, command, [&](const ImDrawVert& v) {
        bounds = {std::min(bounds.left, v.pos.x), std::min(bounds.top, v.pos.y), std::max(bounds.right, v.pos.x),
                  std::max(bounds.bottom, v.pos.y)};
    });
    const ImVec2 scale = frame.FramebufferScale;
    const ImVec2 origin = frame.DisplayPos;
    return PixelReach{(std::max(bounds.left, command.ClipRect.x) - origin.x) * scale.x,
                      (std::max(bounds.top, command.ClipRect.y) - origin.y) * scale.y,
                      (std::min(bounds.right, command.ClipRect.z) - origin.x) * scale.x,
                      (std::min(bounds.bottom, command.ClipRect.w) - origin.y) * scale.y};
}

// Edges are inclusive, so a reach that exactly fills the place lies within it.
bool lies_within(const PixelReach& reach, const PixelRect& place) {
    return reach.left >= static_cast<float>(place.left) && reach.top >= static_cast<float>(place.top) &&
           reach.right <= static_cast<float>(place.right) && reach.bottom <= static_cast<float>(place.bottom);
}

// Walks the commands in drawing order: until the picture is found, others are ignored, and after
// it each one that overlaps becomes a cover. No result means the picture is absent, drawn twice,
// tinted, scaled, clipped away or covered too much, and the frame must then be drawn as usual.
std::optional<LonePicture> lone_picture(ImDrawData& frame, void* texture, std::uint32_t texture_width,
                                        std::uint32_t texture_height) {
    std::optional<LonePicture> found;
    for (int n = 0; n < frame.CmdListsCount; ++n) {
        ImDrawList& list = *frame.CmdLists[n];
        for (ImDrawCmd& command : list.CmdBuffer) {
            if (command.UserCallback != nullptr) {
                // A state reset draws nothing, so it can stand anywhere without spoiling the
                // result.
                if (command.UserCallback == ImDrawCallback_ResetRenderState) continue;
                // Drawing of its own that may lie anywhere.
                if (found) return std::nullopt;
                continue;
            }
            if (command.ElemCount == 0) continue;
            if (found) {
                // The texture drawn a second time would be drawn from a stale copy.
                if (command.TextureId == texture) return std::nullopt;
                // Drawn after the picture: over it where it reaches any of its pixels.
                const PixelReach reach = reach_of(list, command, frame);
                if (!overlap(reach, found->place)) continue;
                // Rounded outwards and then held to the picture's place, so a pixel touched only
                // in part is covered too: a reach from 20.3 to 30.1 gives 20 to 31.
                add_cover(found->covers, PixelRect{
                    std::max(found->place.left, static_cast<std::int32_t>(std::floor(reach.left))),
                    std::max(found->place.top, static_cast<std::int32_t>(std::floor(reach.top))),
                    std::min(found->place.right, static_cast<std::int32_t>(std::ceil(reach.right))),
                    std::min(found->place.bottom, static_cast<std::int32_t>(std::ceil(reach.bottom)))});
                // Counted after joining, but at once: a fifth separate cover ends the search even
                // if later drawing would have joined some of them.
                if (found->covers.size() > kMostCovers) return std::nullopt;
                continue;
            }
            if (command.TextureId != texture) continue;
            const auto quad = quad_of(list, command, frame);
            if (!untinted(list, command) || !quad || !maps_pixel_for_texel(*quad, texture_width, texture_height)) {
                return std::nullopt;
            }
            const ImVec2 scale = frame.FramebufferScale;
            const ImVec2 origin = frame.DisplayPos;
            const float clip[4] = {(command.ClipRect.x - origin.x) * scale.x, (command.ClipRect.y - origin.y) * scale.y,
                                   (command.ClipRect.z - origin.x) * scale.x, (command.ClipRect.w - origin.y) * scale.y};
            // The mapping test above checks only the offset between pixels and texels. A quad
            // starting at pixel 10.5 and at texel 0.5 passes it with a shift of 10, yet its edge
            // lies inside a pixel and cannot bound a whole-pixel copy.
            for (int i = 0; i < 4; ++i) {
                if (!whole(quad->pixels[i])) return std::nullopt;
            }
            // Picks the inner of the quad's edge and the clip's: the larger for left and top, the
            // smaller for right and bottom.
            const auto edge = [](float a, float b, bool low) {
                return static_cast<std::int32_t>(std::round(low ? std::max(a, b) : std::min(a, b)));
            };
            // A clip edge between pixels cuts as the renderer's scissor does: at the pixel below.
            const PixelRect place{edge(quad->pixels[0], std::floor(clip[0]), true),
                                  edge(quad->pixels[1], std::floor(clip[1]), true),
                                  edge(quad->pixels[2], std::floor(clip[2]), false),
                                  edge(quad->pixels[3], std::floor(clip[3]), false)};
            if (place.width() <= 0 || place.height() <= 0) return std::nullopt;
            // Gives the texel under the place's first pixel. A quad at pixel 10 showing the
            // texture from u 0, clipped to start at 50, yields 50 - 10 + 0 = 40, so the copy skips
            // the 40 hidden columns.
            const auto texel = [](float pixel, float quad_edge, float uv, std::uint32_t texels) {
                return static_cast<std::int32_t>(std::lround(pixel - quad_edge + uv * static_cast<float>(texels)));
            };
            // The command pointer leads into the list's own buffer and lasts only until that
            // buffer is changed, as take_over does when it inserts commands.
            found = LonePicture{.command = &command,
                                .place = place,
                                .source_x = texel(static_cast<float>(place.left), quad->pixels[0], quad->uv[0], texture_width),
                                .source_y = texel(static_cast<float>(place.top), quad->pixels[1], quad->uv[1], texture_height)};
        }
    }
    // Sizes are checked only now because a cover can still grow as later parts join it.
    if (found) {
        for (const PixelRect& cover : found->covers) {
            if (std::int64_t{cover.width()} * cover.height() > kLargestCover) return std::nullopt;
        }
    }
    return found;
}

// With a callback set, take_over passes the command over as well, so the picture is not drawn by
// that path either.
void leave_undrawn(ImDrawCmd& command) {
    command.UserCallback = &draw_nothing;
    command.UserCallbackData = nullptr;
}

// Saves four floats for each command, callbacks included, in the order narrow_after walks them.
// The lists must keep the same commands between the two calls, or the saved rectangles would go to
// the wrong ones.
std::vector<float> clip_rects(const ImDrawData& frame) {
    std::vector<float> clips;
    for (int n = 0; n < frame.CmdListsCount; ++n) {
        for (const ImDrawCmd& command : frame.CmdLists[n]->CmdBuffer) {
            clips.insert(clips.end(), {command.ClipRect.x, command.ClipRect.y, command.ClipRect.z, command.ClipRect.w});
        }
    }
    return clips;
}

// Limits the frame to what is drawn after the picture within one part of it. Clips are in display
// units, so the part's pixels are converted back: pixel 200 at scale 2 and origin 10 is x 110.
void narrow_after(ImDrawData& frame, const std::vector<float>& clips, const PixelRect& part, const ImDrawCmd& picture) {
    const ImVec2 scale = frame.FramebufferScale;
    const ImVec2 origin = frame.DisplayPos;
    const ImVec4 clip(static_cast<float>(part.left) / scale.x + origin.x, static_cast<float>(part.top) / scale.y + origin.y,
                      static_cast<float>(part.right) / scale.x + origin.x,
                      static_cast<float>(part.bottom) / scale.y + origin.y);
    std::size_t at = 0;
    bool after = false;
    for (int n = 0; n < frame.CmdListsCount; ++n) {
        for (ImDrawCmd& command : frame.CmdLists[n]->CmdBuffer) {
            // When the saved rectangles run out, the remaining commands keep the clips they have.
            if (at + 4 > clips.size()) return;
            if (after) {
                // Starts from the saved clip, not the command's present one, so repeated calls for
                // different parts do not narrow each other's results.
                command.ClipRect = ImVec4(std::max(clips[at], clip.x), std::max(clips[at + 1], clip.y),
                                          std::min(clips[at + 2], clip.z), std::min(clips[at + 3], clip.w));
            } else {
                // An empty clip makes the renderer skip the triangles. The flag turns only after
                // this assignment, so the picture itself is emptied too; if it is not in the
                // frame, all commands up to the end of the saved clips are.
                command.ClipRect = ImVec4(0, 0, 0, 0);
                after = &command == &picture;
            }
            at += 4;
        }
    }
}

// Makes no OpenGL calls of its own; the program and the sampler are given back by release, which
// needs the context current.
OpaquePictures::~OpaquePictures() = default;

// Keeps the frame's address for the callbacks, so the frame and this object must outlive its
// rendering. The OpenGL context must be current, since the first call builds the program.
void OpaquePictures::take_over(ImDrawData& frame, const GlTextures& textures, int framebuffer_height) {
    frame_ = &frame;
    textures_ = &textures;
    framebuffer_height_ = framebuffer_height;
    // Nothing has been changed yet, so on failure the toolkit draws the frame as it stands.
    if (!make_program()) return;
    for (int n = 0; n < frame.CmdListsCount; ++n) {
        ImDrawList& list = *frame.CmdLists[n];
        for (int i = 0; i < list.CmdBuffer.Size; ++i) {
            ImDrawCmd& command = list.CmdBuffer[i];
            // Commands taken over earlier now have a callback, so a second pass over the same
            // frame leaves them alone.
            if (command.UserCallback != nullptr || command.ElemCount == 0) continue;
            const auto facts = textures.facts(command.TextureId);
            // Opaqueness is required because draw turns blending off: texels with alpha would
            // replace what lies beneath them instead of mixing with it.
            if (!facts || !facts->opaque || !untinted(list, command)) continue;
            // Scaled, a picture is left to the toolkit: llvmpipe's copying paths filter it only
            // roughly (whole tiles of a scaled picture came out blank).
            const auto quad = quad_of(list, command, frame);
            if (!quad || !maps_pixel_for_texel(*quad, facts->width, facts->height)) continue;
            command.UserCallback = &OpaquePictures::draw_command;
            command.UserCallbackData = this;
            // The toolkit sets its program, blending and vertex layout again for what follows.
            ImDrawCmd reset = command;
            reset.UserCallback = ImDrawCallback_ResetRenderState;
            reset.UserCallbackData = nullptr;
            // The insertion may move the buffer, so the command reference must not be used beyond
            // this point; that is why the copy is made first.
            list.CmdBuffer.insert(list.CmdBuffer.begin() + i + 1, reset);
            // Steps over the reset just inserted.
            ++i;
        }
    }
}

// The callback is a plain function pointer, so the object comes back through the user data that
// take_over stored.
void OpaquePictures::draw_command(const ImDrawList* /*bound already*/, const ImDrawCmd* command) {
    static_cast<OpaquePictures*>(command->UserCallbackData)->draw(*command);
}

void OpaquePictures::draw(const ImDrawCmd& command) {
    const ImDrawData& frame = *frame_;
    const ImVec2 origin = frame.DisplayPos;
    const ImVec2 scale = frame.FramebufferScale;
    const ImVec2 clip_low((command.ClipRect.x - origin.x) * scale.x, (command.ClipRect.y - origin.y) * scale.y);
    const ImVec2 clip_high((command.ClipRect.z - origin.x) * scale.x, (command.ClipRect.w - origin.y) * scale.y);
    // Leaves before touching any state; commands emptied by narrow_after end here.
    if (clip_high.x <= clip_low.x || clip_high.y <= clip_low.y) return;

    // As the toolkit's renderer projects and clips (OpenGL counts rows from the bottom).
    const float l = origin.x;
    const float r = origin.x + frame.DisplaySize.x;
    const float t = origin.y;
    const float b = origin.y + frame.DisplaySize.y;
    // Stored column by column, it maps the display's left and right to -1 and 1, and its top and
    // bottom to 1 and -1. With origin 0 and width 800, x 800 gives 2 - 1 = 1.
    const float projection[16] = {2.0f / (r - l), 0, 0, 0, 0, 2.0f / (t - b), 0, 0, 0, 0, -1.0f, 0,
                                  (r + l) / (l - r), (t + b) / (b - t), 0, 1.0f};
    // The lower edge comes from the clip's bottom: in a framebuffer 600 high, a clip ending at row
    // 500 starts at 100.
    glScissor(static_cast<GLint>(clip_low.x), static_cast<GLint>(static_cast<float>(framebuffer_height_) - clip_high.y),
              static_cast<GLsizei>(clip_high.x - clip_low.x), static_cast<GLsizei>(clip_high.y - clip_low.y));
    glDisable(GL_BLEND);
    gl().use_program(program_);
    gl().uniform_matrix(projection_, 1, GL_FALSE, projection);
    gl().uniform_int(texture_, 0);
    gl().active_texture(GL_TEXTURE0);
    // The toolkit's texture handle carries the OpenGL texture name as an integer.
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(command.TextureId)));
    // One picture pixel on one screen pixel: the nearest texel is the one a linear filter gives.
    gl().bind_sampler(0, nearest_);
    // The toolkit's vertex and index buffers hold this list; its state comes back after the call.
    gl().enable_attribute(kPositionAttribute);
    gl().enable_attribute(kPlaceAttribute);
    // With a vertex buffer bound, the pointer argument is a byte offset into it, here that of the
    // field within each vertex.
    gl().attribute_pointer(kPositionAttribute, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<const void*>(offsetof(ImDrawVert, pos)));
    gl().attribute_pointer(kPlaceAttribute, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<const void*>(offsetof(ImDrawVert, uv)));
    // The index start is in bytes, so an IdxOffset of 6 with two-byte indices is 12; the base
    // vertex adds VtxOffset to each index, as for_each_vertex does.
    gl().draw_elements(GL_TRIANGLES, static_cast<GLsizei>(command.ElemCount),
                             sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>(static_cast<std::uintptr_t>(command.IdxOffset * sizeof(ImDrawIdx))),
                             static_cast<GLint>(command.VtxOffset));
}

// Builds once and remembers either outcome, so a failure is logged a single time and not retried
// on every frame.
bool OpaquePictures::make_program() {
    if (program_ != 0) return true;
    if (failed_) return false;
    if (!gl().load()) {
        log::warn(kPicturesLog, "window: the renderer lacks OpenGL 3.3; pictures are drawn as other images");
        failed_ = true;
        return false;
    }
    const GLuint vertex = compiled(GL_VERTEX_SHADER, kVertexShader);
    const GLuint fragment = compiled(GL_FRAGMENT_SHADER, kFragmentShader);
    GLint linked = GL_FALSE;
    const GLuint program = gl().create_program();
    if (vertex != 0 && fragment != 0) {
        gl().attach_shader(program, vertex);
        gl().attach_shader(program, fragment);
        // Attribute slots take effect only at linking, so they have to be bound before it.
        gl().bind_attribute(program, kPositionAttribute, "position");
        gl().bind_attribute(program, kPlaceAttribute, "place");
        gl().link_program(program);
        gl().get_program(program, GL_LINK_STATUS, &linked);
    }
    // A shader attached to a program is only marked for deletion and goes with the program, so
    // this is right whether or not linking succeeded.
    if (vertex != 0) gl().delete_shader(vertex);
    if (fragment != 0) gl().delete_shader(fragment);
    // Also reached when a shader did not compile, since linked then keeps its first value.
    if (linked != GL_TRUE) {
        gl().delete_program(program);
        // The toolkit's own drawing still shows the pictures, only dearer.
        log::warn(kPicturesLog, "window: the picture's shader did not build; pictures are drawn as other images");
        failed_ = true;
        return false;
    }
    // Set only after a successful link, so a nonzero program also tells that the entry points were
    // loaded.
    program_ = program;
    projection_ = gl().uniform_location(program_, "projection");
    texture_ = gl().uniform_location(program_, "picture");
    // A sampler overrides the texture's own filter and wrap settings while bound, so the texture's
    // settings need not be changed for this drawing.
    gl().gen_samplers(1, &nearest_);
    gl().sampler_parameter(nearest_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl().sampler_parameter(nearest_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl().sampler_parameter(nearest_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl().sampler_parameter(nearest_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return true;
}

// Call it with the context still current. The zeroed names make a second call harmless and let
// make_program build again, while an earlier failure stays remembered.
void OpaquePictures::release() {
    if (program_ != 0) gl().delete_program(program_);
    if (nearest_ != 0) gl().delete_samplers(1, &nearest_);
    program_ = 0;
    nearest_ = 0;
}

}  // namespace corvane::platform
