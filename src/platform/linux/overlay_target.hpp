#pragma once

namespace corvane::platform {

// An offscreen colour buffer with alpha, the size of the window's framebuffer, for drawing parts
// of the frame without what lies under them: drawn over transparent black with the toolkit's
// blending, a pixel holds the drawing's colour premultiplied and how much of what lies under it
// the drawing hides. Used on the window's thread, with its OpenGL context current.
class OverlayTarget {
public:
    OverlayTarget() = default;
    ~OverlayTarget();
    OverlayTarget(const OverlayTarget&) = delete;
    OverlayTarget& operator=(const OverlayTarget&) = delete;

    // Binds it for drawing and reading, made or resized for width × height pixels; false, with
    // the window's framebuffer still bound, when the driver cannot make it.
    bool bind(int width, int height);
    // The window's own framebuffer again.
    void unbind();
    // Gives its buffers back (while the context is still current).
    void release();

private:
    unsigned framebuffer_ = 0;
    unsigned texture_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace corvane::platform
