/*
 * Applies window requests to a GLFW window and keeps the state the event loop reads between
 * frames. Places and sizes come in as points and are converted with pixels_per_point_ on the way
 * to GLFW. Closing and screenshots only set flags, which the loop collects: closes_after_frame
 * weighs a close against its cancellation once the frame has run. GlfwRepainter is the part shared
 * between threads; its mutex guards the next due time and whether requests still count.
 */
#include "linux/glfw_window_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "corvane/base/log.hpp"
#include "linux/window_size_limits.hpp"
#include "linux/x11_window_moves.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kHostWindowLog = "corvane::window";

// The monitor that holds the window's centre, else the primary one.
GLFWmonitor* monitor_of(GLFWwindow* window) {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &width, &height);
    return monitor_at(x + width / 2, y + height / 2);
}

WindowMoveKind move_kind(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::Left: return WindowMoveKind::SizeLeft;
        case ResizeEdge::Right: return WindowMoveKind::SizeRight;
        case ResizeEdge::Top: return WindowMoveKind::SizeTop;
        case ResizeEdge::Bottom: return WindowMoveKind::SizeBottom;
        case ResizeEdge::TopLeft: return WindowMoveKind::SizeTopLeft;
        case ResizeEdge::TopRight: return WindowMoveKind::SizeTopRight;
        case ResizeEdge::BottomLeft: return WindowMoveKind::SizeBottomLeft;
        case ResizeEdge::BottomRight: return WindowMoveKind::SizeBottomRight;
    }
    return WindowMoveKind::Move;
}

}  // namespace

void GlfwRepainter::request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }

void GlfwRepainter::request_repaint_after(std::chrono::milliseconds delay) {
    const auto when = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    std::lock_guard lock(mutex_);
    // After close() no wake-up may reach GLFW. The one below is posted with the lock held, so
    // close() cannot finish between this check and the post.
    if (!open_) return;
    // Only an earlier time replaces the one set: with a frame due in 10 ms, a request for 50 ms is
    // dropped and the caller gets the earlier frame.
    if (due_ && *due_ <= when) return;
    due_ = when;
    // Wakes the loop's wait, so that it waits for the new time instead.
    glfwPostEmptyEvent();
}

std::optional<GlfwRepainter::Clock::time_point> GlfwRepainter::due() const {
    std::lock_guard lock(mutex_);
    return due_;
}

void GlfwRepainter::frame_started(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A time still ahead of now stays. Clearing at the start of the frame means a request made
    // while it runs is kept for the next one.
    if (due_ && *due_ <= now) due_.reset();
}

void GlfwRepainter::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    due_.reset();
}

GlfwWindowHost::GlfwWindowHost(GLFWwindow* window, std::shared_ptr<GlfwRepainter> repainter, float pixels_per_point)
    : window_(window), repainter_(std::move(repainter)), pixels_per_point_(pixels_per_point) {
    // Asked once; the callbacks follow every change from here on.
    glfwGetWindowSize(window_, &facts_.width, &facts_.height);
    glfwGetFramebufferSize(window_, &facts_.framebuffer_width, &facts_.framebuffer_height);
    facts_.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE;
    facts_.hovered = glfwGetWindowAttrib(window_, GLFW_HOVERED) == GLFW_TRUE;
    facts_.iconified = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE;
    facts_.maximised = glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) == GLFW_TRUE;
    read_cursor();
}

// Sizes go out in points: 1920 pixels at 1.5 pixels per point are 1280.
WindowState GlfwWindowHost::state() const {
    return WindowState{
        .inner_width = static_cast<float>(facts_.width) / pixels_per_point_,
        .inner_height = static_cast<float>(facts_.height) / pixels_per_point_,
        .pixels_per_point = pixels_per_point_,
        .focused = facts_.focused,
        .minimised = facts_.iconified,
        .maximised = facts_.maximised,
        // GLFW keeps the window's monitor itself.
        .full_screen = glfwGetWindowMonitor(window_) != nullptr,
    };
}

void GlfwWindowHost::read_cursor() { glfwGetCursorPos(window_, &facts_.cursor[0], &facts_.cursor[1]); }

std::optional<std::uintptr_t> GlfwWindowHost::native_handle() const {
    const auto id = x11_window_id(window_);
    if (id == 0) return std::nullopt;
    return id;
}

// The copy gives GLFW the terminating null that a string_view need not have.
void GlfwWindowHost::set_title(std::string_view title) { glfwSetWindowTitle(window_, std::string(title).c_str()); }

void GlfwWindowHost::set_decorations(bool on) { glfwSetWindowAttrib(window_, GLFW_DECORATED, on ? GLFW_TRUE : GLFW_FALSE); }

void GlfwWindowHost::set_full_screen(bool on) {
    const bool now_full = glfwGetWindowMonitor(window_) != nullptr;
    // Also protects windowed_: a second request for full screen would otherwise save the
    // full-screen place as the one to return to.
    if (on == now_full) return;
    if (on) {
        Placement placement;
        glfwGetWindowPos(window_, &placement.x, &placement.y);
        glfwGetWindowSize(window_, &placement.width, &placement.height);
        windowed_ = placement;
        GLFWmonitor* monitor = monitor_of(window_);
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        // With no monitor or mode the window stays as it is; the place saved above is overwritten
        // by the next attempt.
        if (!mode) return;
        glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        return;
    }
    // The fixed place serves a window that became full screen without passing through the branch
    // above.
    const Placement placement = windowed_.value_or(Placement{100, 100, 1280, 720});
    glfwSetWindowMonitor(window_, nullptr, placement.x, placement.y, placement.width, placement.height, 0);
}

void GlfwWindowHost::set_maximised(bool on) {
    if (on) glfwMaximizeWindow(window_);
    else glfwRestoreWindow(window_);
}

void GlfwWindowHost::minimise() { glfwIconifyWindow(window_); }

void GlfwWindowHost::begin_drag() {
    window_move_held_ = start_window_move(window_, WindowMoveKind::Move);
    if (!window_move_held_) {
        log::debug(kHostWindowLog, "window: no window manager moves windows here; the window stays where it is");
    }
}

void GlfwWindowHost::begin_resize(ResizeEdge edge) {
    window_move_held_ = start_window_move(window_, move_kind(edge));
    if (!window_move_held_) {
        log::debug(kHostWindowLog, "window: no window manager resizes windows here; the window keeps its size");
    }
}

// Once a move has ended, this asks no more until begin_drag or begin_resize starts another. The
// platform:: prefix is needed, since the member of the same name hides the free function.
bool GlfwWindowHost::follow_window_move() {
    if (window_move_held_) window_move_held_ = platform::follow_window_move(window_);
    return window_move_held_;
}

void GlfwWindowHost::set_position(float x, float y) {
    glfwSetWindowPos(window_, place_in_pixels(x, pixels_per_point_), place_in_pixels(y, pixels_per_point_));
}

void GlfwWindowHost::set_inner_size(float width, float height) {
    const auto largest = largest_window_size(monitor_of(window_), renderer_limit_);
    const int w = size_in_pixels(width, pixels_per_point_);
    const int h = size_in_pixels(height, pixels_per_point_);
    if (w > largest[0] || h > largest[1]) {
        log::info(kHostWindowLog, "window: {}x{} pixels is more than the screen and the renderer take: {}x{} at most", w,
                  h, largest[0], largest[1]);
    }
    // Each side is cut on its own, so the shape may change: 3000 by 800 with a limit of 1920 by
    // 1080 becomes 1920 by 800.
    glfwSetWindowSize(window_, std::min(w, largest[0]), std::min(h, largest[1]));
}

void GlfwWindowHost::set_min_inner_size(float width, float height) {
    glfwSetWindowSizeLimits(window_, size_in_pixels(width, pixels_per_point_), size_in_pixels(height, pixels_per_point_),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// Not open to cancelling: nothing here sets closing_ back to false, and cancel_close only answers
// a close_asked.
void GlfwWindowHost::close() { closing_ = true; }

void GlfwWindowHost::cancel_close() { close_cancelled_ = true; }

// A request and a cancel in the same frame give no close. Both flags are cleared either way, so a
// leftover cancel cannot block a later request.
bool GlfwWindowHost::closes_after_frame() {
    if (close_asked_ && !close_cancelled_) closing_ = true;
    close_asked_ = false;
    close_cancelled_ = false;
    return closing_;
}

void GlfwWindowHost::set_cursor_grab(bool on) {
    cursor_grabbed_ = on;
    apply_cursor_mode();
}

void GlfwWindowHost::set_cursor_visible(bool visible) {
    cursor_visible_ = visible;
    apply_cursor_mode();
}

void GlfwWindowHost::apply_cursor_mode() {
    // Grabbing outranks visibility, but cursor_visible_ is kept, so a cursor hidden during a grab
    // is still hidden when the grab ends.
    const int mode = cursor_grabbed_ ? GLFW_CURSOR_DISABLED : cursor_visible_ ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_HIDDEN;
    // Compared before the mode is set, so that setting the same mode again keeps the last place
    // and loses no motion.
    if (glfwGetInputMode(window_, GLFW_CURSOR) != mode) cursor_place_.reset();
    glfwSetInputMode(window_, GLFW_CURSOR, mode);
    // A grabbed mouse reports its motion as the device gave it (XInput2 where the server has it).
    if (glfwRawMouseMotionSupported()) {
        glfwSetInputMode(window_, GLFW_RAW_MOUSE_MOTION, mode == GLFW_CURSOR_DISABLED ? GLFW_TRUE : GLFW_FALSE);
    }
    // The toolkit's back end sets the cursor's shape every frame, which would show it again.
    auto& io = ImGui::GetIO();
    if (mode == GLFW_CURSOR_NORMAL) io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    else io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
}

void GlfwWindowHost::warp_cursor(float x, float y) {
    const double px = static_cast<double>(x * pixels_per_point_);
    const double py = static_cast<double>(y * pixels_per_point_);
    glfwSetCursorPos(window_, px, py);
    // The jump is no motion of the mouse: the next motion counts from here.
    cursor_place_ = std::array<double, 2>{px, py};
    // Set here too, so that facts() holds the new place without waiting for a callback.
    facts_.cursor = {px, py};
}

void GlfwWindowHost::request_screenshot() {
    screenshot_asked_ = true;
    // The flag waits for take_screenshot_request; without this, an idle loop might run no frame
    // that could serve it.
    repainter_->request_repaint();
}

}  // namespace corvane::platform
