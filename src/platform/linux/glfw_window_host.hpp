#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "corvane/platform/window_host.hpp"
#include "linux/gl_textures.hpp"

struct GLFWwindow;

namespace corvane::platform {

// The repaint requests of every thread, for the window's event loop: the earliest frame asked
// for, and a wake-up of the loop (glfwPostEmptyEvent) when a request brings it forward. Once the
// window has gone, requests do nothing.
class GlfwRepainter final : public Repainter {
public:
    using Clock = std::chrono::steady_clock;

    void request_repaint() override;
    void request_repaint_after(std::chrono::milliseconds delay) override;

    // The loop's side: when the next frame is due, none without a request.
    std::optional<Clock::time_point> due() const;
    // A frame starts: requests due by now are served by it.
    void frame_started(Clock::time_point now);
    // The window is going: no more wake-ups (GLFW itself is about to end).
    void close();

private:
    mutable std::mutex mutex_;  // guards the two fields; held for a few steps only
    std::optional<Clock::time_point> due_;
    bool open_ = true;
};

// What GLFW's callbacks have said of the window since it was made. Frames read these instead of
// asking GLFW, whose every query of a window's size, focus, state or pointer is a round trip to the
// X server: a frame that asks nothing costs the server nothing.
struct WindowFacts {
    int width = 0;  // window pixels
    int height = 0;
    int framebuffer_width = 0;
    int framebuffer_height = 0;
    bool focused = false;
    // The pointer is over the window (or over a window of its own inside it that takes no input).
    bool hovered = false;
    bool iconified = false;
    bool maximised = false;
    // The pointer's place in window pixels: where it last moved, entered, or was put.
    std::array<double, 2> cursor{};
};

// The window host of a GLFW window on X11.
class GlfwWindowHost final : public WindowHost {
public:
    GlfwWindowHost(GLFWwindow* window, std::shared_ptr<GlfwRepainter> repainter, float pixels_per_point);

    WindowState state() const override;
    std::optional<std::uintptr_t> native_handle() const override;
    void set_title(std::string_view title) override;
    void set_decorations(bool on) override;
    void set_full_screen(bool on) override;
    void set_maximised(bool on) override;
    void minimise() override;
    void begin_drag() override;
    void begin_resize(ResizeEdge edge) override;
    void set_position(float x, float y) override;
    void set_inner_size(float width, float height) override;
    void set_min_inner_size(float width, float height) override;
    void close() override;
    void cancel_close() override;
    void set_cursor_grab(bool on) override;
    void set_cursor_visible(bool visible) override;
    void warp_cursor(float x, float y) override;
    void request_screenshot() override;
    std::shared_ptr<Repainter> repainter() override { return repainter_; }
    GuiTextures& textures() override { return textures_; }
    std::shared_ptr<SharedPictures> shared_pictures() override { return textures_.shared_pictures(); }

    // The runner's side.
    float pixels_per_point() const { return pixels_per_point_; }
    // A close the user asked for, until the frame after which it is carried out or cancelled.
    void close_asked() { close_asked_ = true; }
    bool close_pending() const { return close_asked_; }
    // Whether the window closes after the frame that just ran; clears the frame's close request.
    bool closes_after_frame();
    bool take_screenshot_request() { return std::exchange(screenshot_asked_, false); }
    // The pointer's last place (window pixels) before this one, none after a change of the
    // cursor's mode, whose jumps are no motion of the mouse.
    std::optional<std::array<double, 2>> take_cursor_place(double x, double y) {
        return std::exchange(cursor_place_, std::array<double, 2>{x, y});
    }
    GlTextures& gl_textures() { return textures_; }
    // The window's facts, which the window's callbacks keep up to date.
    const WindowFacts& facts() const { return facts_; }
    WindowFacts& facts() { return facts_; }
    // Asks the X server where the pointer is (after a move of the window under a pointer that
    // stayed: the server reports no motion then).
    void read_cursor();
    // The renderer's limit on the window's sides (renderer_size_limit), once its context is made.
    void set_renderer_limit(int pixels) { renderer_limit_ = pixels; }
    // Whether a move or resize by the window manager still holds the button; once it no longer
    // does, the window is given the release it missed.
    bool follow_window_move();

private:
    void apply_cursor_mode();

    GLFWwindow* window_;
    std::shared_ptr<GlfwRepainter> repainter_;
    float pixels_per_point_;
    GlTextures textures_;
    bool close_asked_ = false;
    bool close_cancelled_ = false;
    bool closing_ = false;
    bool screenshot_asked_ = false;
    bool window_move_held_ = false;
    int renderer_limit_ = 0;
    bool cursor_grabbed_ = false;
    bool cursor_visible_ = true;
    std::optional<std::array<double, 2>> cursor_place_{};
    WindowFacts facts_{};
    // Where the window was before it went full screen, in screen coordinates.
    struct Placement {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    std::optional<Placement> windowed_{};
};

}  // namespace corvane::platform
