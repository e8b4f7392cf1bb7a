#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane/platform/gui_textures.hpp"
#include "corvane/platform/window_input.hpp"

// The native window that the GUI toolkit draws in, as the window's own code sees it: its facts in
// the toolkit's points (pixels = points × pixels per point), the commands the window gives it, and
// the frame it hands the window's code. Dear ImGui's context is the runner's; the window's code
// draws into it between the frame's start and its end.
namespace corvane::platform {

// Asks for the window's next frame. Any thread may call it, also after the window has gone
// (then nothing happens): an event from a link task, a decoder's picture, a timer.
class Repainter {
public:
    virtual ~Repainter() = default;
    // The next frame as soon as possible.
    virtual void request_repaint() = 0;
    // A frame no later than this long from now (an earlier request still counts).
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
};

// The edge or corner a resize starts from.
enum class ResizeEdge : std::uint8_t { Left, Right, Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight };

// The window's facts as of the frame's start.
struct WindowState {
    float inner_width = 0;   // points
    float inner_height = 0;  // points
    float pixels_per_point = 1;
    bool focused = false;
    bool minimised = false;
    bool maximised = false;
    bool full_screen = false;
};

// Commands take effect when the window system carries them out, at the latest by a later frame;
// none of them fails in a way the window's code could act on.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual WindowState state() const = 0;
    // The window system's handle of the window (the X window's id), once it has one.
    virtual std::optional<std::uintptr_t> native_handle() const = 0;

    virtual void set_title(std::string_view title) = 0;
    virtual void set_decorations(bool on) = 0;
    virtual void set_full_screen(bool on) = 0;
    virtual void set_maximised(bool on) = 0;
    virtual void minimise() = 0;
    // Hands the window to the window manager to follow the pointer, while a button is held.
    virtual void begin_drag() = 0;
    virtual void begin_resize(ResizeEdge edge) = 0;
    // Places the window's top-left corner on the screen, in points.
    virtual void set_position(float x, float y) = 0;
    virtual void set_inner_size(float width, float height) = 0;      // points
    virtual void set_min_inner_size(float width, float height) = 0;  // points
    // Closes the window after this frame.
    virtual void close() = 0;
    // Keeps the window open although its close was asked for in this frame.
    virtual void cancel_close() = 0;
    // Keeps the pointer inside the window and hides it (the pointer's motion still arrives).
    virtual void set_cursor_grab(bool on) = 0;
    virtual void set_cursor_visible(bool visible) = 0;
    // Moves the pointer to a place inside the window, in points.
    virtual void warp_cursor(float x, float y) = 0;
    // A picture of the window as this frame draws it, handed to a later frame.
    virtual void request_screenshot() = 0;

    virtual std::shared_ptr<Repainter> repainter() = 0;
    virtual GuiTextures& textures() = 0;
    // Memory for the host's pictures to be decoded straight into (any thread), for
    // GuiTextures::put_shared_picture; none when the window has no such memory.
    virtual std::shared_ptr<SharedPictures> shared_pictures() { return nullptr; }
};

// One frame: the window and what happened since the last frame besides the toolkit's own input.
struct WindowFrame {
    WindowHost& host;
    // The user asked to close the window (its close button, Alt+F4); it closes after this frame
    // unless the frame cancels it.
    bool close_requested = false;
    // The screenshot asked for in an earlier frame, as drawn: RGBA, top row first.
    std::optional<RgbaPicture> screenshot{};
    // The input since the last frame.
    FrameInput input{};
};

// What became of the font atlas's texture after a frame: the rows that new glyphs were written
// into, or the whole of it (it grew).
struct FontAtlasChange {
    int first_row = 0;
    int rows = 0;
    bool whole = false;
    bool any() const { return whole || rows > 0; }
};

// What the runner drives: the window's own state and code.
class WindowApp {
public:
    virtual ~WindowApp() = default;
    // Once a frame, between the toolkit's frame start and its rendering.
    virtual void update(WindowFrame& frame) = 0;
    // After the frame's rendering, before it is shown: the toolkit has no glyphs on demand, so an
    // app whose frame showed characters its font atlas lacks draws them into the atlas here and
    // says which rows of its texture changed. The runner then uploads those rows (the whole
    // texture when it grew) and, rather than show this frame with glyphs missing, runs the next
    // one at once.
    virtual FontAtlasChange update_font_atlas(WindowHost& /*host*/) { return {}; }
    // When the window closes, before the app goes.
    virtual void on_exit() = 0;
    // The colour the frame starts from: red, green, blue and alpha from 0 to 1, not premultiplied.
    virtual std::array<float, 4> clear_colour() const = 0;
};

}  // namespace corvane::platform
