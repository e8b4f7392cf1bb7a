#pragma once

#include <cstdint>

struct GLFWwindow;

// The X11 side of the GLFW window: its X window id, and moves and resizes handed to the window
// manager (_NET_WM_MOVERESIZE), as a title bar's drag does.
namespace corvane::platform {

std::uintptr_t x11_window_id(GLFWwindow* window);

// What the window manager is asked to do, in _NET_WM_MOVERESIZE's own numbering.
enum class WindowMoveKind : long {
    SizeTopLeft = 0,
    SizeTop = 1,
    SizeTopRight = 2,
    SizeRight = 3,
    SizeBottomRight = 4,
    SizeBottom = 5,
    SizeBottomLeft = 6,
    SizeLeft = 7,
    Move = 8,
};

// Lets the window manager move or resize the window with the pointer while the first button is
// held. False, with nothing done, when no window manager that offers it runs on the display.
bool start_window_move(GLFWwindow* window, WindowMoveKind kind);

// Whether the first button is still held for a move or resize the window manager was given. The
// window manager holds the pointer until the button goes up, so the window never sees that: once
// it is up, the window is sent the release it missed (else GLFW, and the toolkit above it, would
// take the button as still held, and the next click would only end the old one).
bool follow_window_move(GLFWwindow* window);

}  // namespace corvane::platform
