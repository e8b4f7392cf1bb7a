#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/error.hpp"

// The windows of the privacy covers: a hidden control window that takes the messages of other
// threads and owns the timers, and opaque topmost covers that the system leaves out of every
// screen capture, so that the people at the PC see black while the client sees the desktop.
// Everything but `post_update` is called on the one thread that made the control window.
namespace corvane::platform {

struct WindowId {
    std::uintptr_t value = 0;

    friend bool operator==(const WindowId&, const WindowId&) = default;
};

// How to paint a cover: black, and maybe the words centred, their rectangle moved down by
// `shift` pixels (up when negative).
struct CoverPaint {
    bool text = false;
    std::string words{};
    std::int32_t shift = 0;
    std::int32_t font_height = 16;

    friend bool operator==(const CoverPaint&, const CoverPaint&) = default;
};

// What the message loop hands the covers' thread, one message at a time.
class CoverEvents {
public:
    virtual ~CoverEvents() = default;

    virtual void update(bool hide_now) = 0;  // posted through `post_update`
    virtual void timer(std::uint32_t id) = 0;
    virtual void display_changed() = 0;  // the displays or their scale changed
    // A cover whose client area is `height` pixels high is painted.
    virtual CoverPaint paint(WindowId cover, std::int32_t height) = 0;
};

class CoverWindows {
public:
    virtual ~CoverWindows() = default;

    // The window class shared by the control window and the covers.
    virtual Status register_class() = 0;
    virtual Result<WindowId> create_control_window() = 0;

    // A topmost, click-through, never-activated, layered cover over the rectangle.
    virtual Result<WindowId> create_cover(std::int32_t left, std::int32_t top, std::int32_t width,
                                          std::int32_t height) = 0;
    virtual Status make_opaque(WindowId cover) = 0;
    virtual Status set_display_affinity(WindowId cover, std::uint32_t affinity) = 0;
    virtual Result<std::uint32_t> display_affinity(WindowId cover) = 0;
    // Without taking the focus.
    virtual void show(WindowId cover) = 0;
    // Failures are ignored: the next round puts it right.
    virtual void place_topmost(WindowId cover, std::int32_t left, std::int32_t top, std::int32_t width,
                               std::int32_t height) = 0;
    virtual void raise_topmost(WindowId cover) = 0;
    virtual void invalidate(WindowId cover) = 0;
    virtual void destroy(WindowId window) = 0;

    virtual void set_timer(WindowId control, std::uint32_t id, std::chrono::milliseconds period) = 0;
    virtual void kill_timer(WindowId control, std::uint32_t id) = 0;

    // From any thread.
    virtual Status post_update(WindowId control, bool hide_now) = 0;
    // The thread's message loop, until the system ends it (here: until the control window is
    // destroyed).
    virtual void run_message_loop(CoverEvents& events) = 0;
};

// The machine's windows, for one covers' thread. An X server would draw a cover into every
// capture of its screen, so on Linux there are none: every window and the class are refused.
std::shared_ptr<CoverWindows> system_cover_windows();

}  // namespace corvane::platform
