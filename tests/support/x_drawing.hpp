#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_pattern_picture.hpp"

struct _XDisplay;

namespace corvane::test {

// An X client of the test's own that draws on the root window of a server (a test's Xvfb), moves
// its pointer and clicks through XTest, finds a program's window and reads the screen back.
class XDrawing {
public:
    // A client of the server `display` (":N"), or a null pointer when it cannot connect.
    static std::unique_ptr<XDrawing> open(const std::string& display);
    ~XDrawing();
    XDrawing(const XDrawing&) = delete;
    XDrawing& operator=(const XDrawing&) = delete;

    // Fills a rectangle of the root window in a 24-bit colour; returns once the server drew it.
    void fill(int x, int y, int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // Moves the pointer to a place on the screen; returns once the server moved it.
    void move_pointer(int x, int y);
    // Moves the pointer there and clicks the left button, as a person would; returns once the
    // server carried the click out.
    void click(int x, int y);

    // Where a window shows on the screen: the inside of a viewable window whose name is `title`,
    // without the window manager's frame.
    struct Place {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    std::optional<Place> find_window(const std::string& title);
    // Whether the keyboard's input goes to the window named `title` now: a window manager hands
    // it over some time after a click, and keys typed before go elsewhere.
    bool has_focus(const std::string& title);
    // Asks the window manager to activate the window named `title`, as a task bar does (no
    // click, so the window gets no button press); false when no such window shows. The window
    // has the keyboard some time later: see has_focus.
    bool activate(const std::string& title);
    // Whether a client holds the whole keyboard grabbed now (a program that takes the system's
    // shortcuts does while it has the focus, and until a key it took is let go), asked without
    // taking the keyboard.
    bool keyboard_grabbed();
    // How many windows show over the others without the window manager's frame (override-
    // redirect windows at the top of the tree): menus, tooltips, and the list a window manager
    // shows while Alt+Tab goes through the windows.
    std::size_t unframed_windows();

    // The window titles as window managers and task bars read them: the UTF-8 `_NET_WM_NAME` of
    // every window that has one, at every level of the tree, byte for byte.
    std::vector<std::string> utf8_names();

    // The screen's pixels in the rectangle, as the server holds them (what every window drew).
    Picture read(const Place& area);

private:
    explicit XDrawing(::_XDisplay* display) : display_(display) {}

    ::_XDisplay* display_;
};

// The pixels of a rectangle of the X window `window` (the rectangle in the window's own
// coordinates), as the server holds them with what its children drew there, read over the
// connection `display`; an empty picture when the server gives none. The root window's are the
// screen's.
Picture read_window(::_XDisplay* display, unsigned long window, const XDrawing::Place& area);

}  // namespace corvane::test
