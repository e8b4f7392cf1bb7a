/*
 * Keeps one framebuffer object with an RGBA texture as its colour buffer, so that drawing can be
 * sent off screen and read back. Binding creates both on first use and gives the texture new
 * storage only when the size changes; unbinding returns to framebuffer 0, and releasing deletes
 * both.
 */
#include "linux/overlay_target.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>

namespace corvane::platform {

namespace {

// The framebuffer functions of OpenGL 3.0, which the context the window asks for has.
struct FramebufferCalls {
    PFNGLGENFRAMEBUFFERSPROC gen = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC remove = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC attach = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC status = nullptr;

    bool found() const { return gen && remove && bind && attach && status; }
};

// Looked up once, on the first call, which therefore needs a current context; a function missing
// then stays null for the rest of the process.
const FramebufferCalls& calls() {
    static const FramebufferCalls found{
        .gen = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(glfwGetProcAddress("glGenFramebuffers")),
        .remove = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(glfwGetProcAddress("glDeleteFramebuffers")),
        .bind = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(glfwGetProcAddress("glBindFramebuffer")),
        .attach = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(glfwGetProcAddress("glFramebufferTexture2D")),
        .status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(glfwGetProcAddress("glCheckFramebufferStatus")),
    };
    return found;
}

}  // namespace

// Frees no OpenGL objects: release() must have run before, while the context was current.
OverlayTarget::~OverlayTarget() = default;

bool OverlayTarget::bind(int width, int height) {
    const auto& gl = calls();
    if (width <= 0 || height <= 0 || !gl.found()) return false;
    if (framebuffer_ == 0) {
        gl.gen(1, &framebuffer_);
        glGenTextures(1, &texture_);
    }
    GLint texture_before = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_before);
    gl.bind(GL_FRAMEBUFFER, framebuffer_);
    // New storage has undefined contents and an unchanged size keeps the old pixels, so the caller
    // clears either way.
    if (width != width_ || height != height_) {
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        gl.attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_before));
        width_ = width;
        height_ = height;
    }
    if (gl.status(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        unbind();
        // Forgetting the size makes the next bind() allocate and attach again, even for the same
        // dimensions.
        width_ = 0;
        height_ = 0;
        return false;
    }
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    return true;
}

void OverlayTarget::unbind() {
    // Comes before glReadBuffer, since GL_BACK is an error while a framebuffer object is bound.
    if (calls().bind) calls().bind(GL_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
}

void OverlayTarget::release() {
    if (framebuffer_ != 0 && calls().remove) calls().remove(1, &framebuffer_);
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    // With the names zeroed, a second release deletes nothing and a later bind() starts afresh.
    framebuffer_ = 0;
    texture_ = 0;
    width_ = 0;
    height_ = 0;
}

}  // namespace corvane::platform
