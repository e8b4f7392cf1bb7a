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

GlCalls& gl() {
    static GlCalls calls;
    return calls;
}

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
        const auto index = list.IdxBuffer[static_cast<int>(command.IdxOffset + i)];
        visit(list.VtxBuffer[static_cast<int>(command.VtxOffset + index)]);
    }
}

bool untinted(const ImDrawList& list, const ImDrawCmd& command) {
    bool white = true;
    for_each_vertex(list, command, [&](const ImDrawVert& vertex) { white = white && vertex.col == IM_COL32_WHITE; });
    return white;
}

// A quad's corners (two triangles over four vertices, as the toolkit's images are), or none.
std::optional<QuadMapping> quad_of(const ImDrawList& list, const ImDrawCmd& command, const ImDrawData& frame) {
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
        const bool left = v.pos.x == low_position.x;
        const bool top = v.pos.y == low_position.y;
        matched = matched && (left || v.pos.x == high_position.x) && (top || v.pos.y == high_position.y) &&
                  v.uv.x == (left ? low_uv.x : high_uv.x) && v.uv.y == (top ? low_uv.y : high_uv.y);
    });
    if (!matched) return std::nullopt;
    const ImVec2 scale = frame.FramebufferScale;
    const ImVec2 origin = frame.DisplayPos;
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

OpaquePictures::~OpaquePictures() = default;

void OpaquePictures::take_over(ImDrawData& frame, const GlTextures& textures, int framebuffer_height) {
    frame_ = &frame;
    textures_ = &textures;
    framebuffer_height_ = framebuffer_height;
    if (!make_program()) return;
    for (int n = 0; n < frame.CmdListsCount; ++n) {
        ImDrawList& list = *frame.CmdLists[n];
        for (int i = 0; i < list.CmdBuffer.Size; ++i) {
            ImDrawCmd& command = list.CmdBuffer[i];
            if (command.UserCallback != nullptr || command.ElemCount == 0) continue;
            const auto facts = textures.facts(command.TextureId);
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
            list.CmdBuffer.insert(list.CmdBuffer.begin() + i + 1, reset);
            ++i;
        }
    }
}

void OpaquePictures::draw_command(const ImDrawList* /*bound already*/, const ImDrawCmd* command) {
    static_cast<OpaquePictures*>(command->UserCallbackData)->draw(*command);
}

void OpaquePictures::draw(const ImDrawCmd& command) {
    const ImDrawData& frame = *frame_;
    const ImVec2 origin = frame.DisplayPos;
    const ImVec2 scale = frame.FramebufferScale;
    const ImVec2 clip_low((command.ClipRect.x - origin.x) * scale.x, (command.ClipRect.y - origin.y) * scale.y);
    const ImVec2 clip_high((command.ClipRect.z - origin.x) * scale.x, (command.ClipRect.w - origin.y) * scale.y);
    if (clip_high.x <= clip_low.x || clip_high.y <= clip_low.y) return;

    // As the toolkit's renderer projects and clips (OpenGL counts rows from the bottom).
    const float l = origin.x;
    const float r = origin.x + frame.DisplaySize.x;
    const float t = origin.y;
    const float b = origin.y + frame.DisplaySize.y;
    const float projection[16] = {2.0f / (r - l), 0, 0, 0, 0, 2.0f / (t - b), 0, 0, 0, 0, -1.0f, 0,
                                  (r + l) / (l - r), (t + b) / (b - t), 0, 1.0f};
    glScissor(static_cast<GLint>(clip_low.x), static_cast<GLint>(static_cast<float>(framebuffer_height_) - clip_high.y),
              static_cast<GLsizei>(clip_high.x - clip_low.x), static_cast<GLsizei>(clip_high.y - clip_low.y));
    glDisable(GL_BLEND);
    gl().use_program(program_);
    gl().uniform_matrix(projection_, 1, GL_FALSE, projection);
    gl().uniform_int(texture_, 0);
    gl().active_texture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(command.TextureId)));
    // One picture pixel on one screen pixel: the nearest texel is the one a linear filter gives.
    gl().bind_sampler(0, nearest_);
    // The toolkit's vertex and index buffers hold this list; its state comes back after the call.
    gl().enable_attribute(kPositionAttribute);
    gl().enable_attribute(kPlaceAttribute);
    gl().attribute_pointer(kPositionAttribute, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<const void*>(offsetof(ImDrawVert, pos)));
    gl().attribute_pointer(kPlaceAttribute, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<const void*>(offsetof(ImDrawVert, uv)));
    gl().draw_elements(GL_TRIANGLES, static_cast<GLsizei>(command.ElemCount),
                             sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>(static_cast<std::uintptr_t>(command.IdxOffset * sizeof(ImDrawIdx))),
                             static_cast<GLint>(command.VtxOffset));
}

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
        gl().bind_attribute(program, kPositionAttribute, "position");
        gl().bind_attribute(program, kPlaceAttribute, "place");
        gl().link_program(program);
        gl().get_program(program, GL_LINK_STATUS, &linked);
    }
    if (vertex != 0) gl().delete_shader(vertex);
    if (fragment != 0) gl().delete_shader(fragment);
    if (linked != GL_TRUE) {
        gl().delete_program(program);
        // The toolkit's own drawing still shows the pictures, only dearer.
        log::warn(kPicturesLog, "window: the picture's shader did not build; pictures are drawn as other images");
        failed_ = true;
        return false;
    }
    program_ = program;
    projection_ = gl().uniform_location(program_, "projection");
    texture_ = gl().uniform_location(program_, "picture");
    gl().gen_samplers(1, &nearest_);
    gl().sampler_parameter(nearest_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl().sampler_parameter(nearest_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl().sampler_parameter(nearest_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl().sampler_parameter(nearest_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return true;
}

void OpaquePictures::release() {
    if (program_ != 0) gl().delete_program(program_);
    if (nearest_ != 0) gl().delete_samplers(1, &nearest_);
    program_ = 0;
    nearest_ = 0;
}

}  // namespace corvane::platform
