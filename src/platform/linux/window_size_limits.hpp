#pragma once

#include <array>

struct GLFWmonitor;

// What the window system and the renderer take of a window's size. X carries sizes and places in
// 16 bits, a monitor's work area is what a person can see of a window at once, and the OpenGL
// renderer draws nothing larger than its largest texture and viewport: a window asked to be
// larger (a command line, a script) is made as large as they all take, never larger.
namespace corvane::platform {

// The largest size and farthest place X carries.
inline constexpr int kLargestXSize = 32767;

// Points in the window system's pixels, rounded, and within what X carries: at least 1 for a size
// (a value that is no number counts as 1); within ±32767 for a place (no number counts as 0).
int size_in_pixels(float points, float pixels_per_point);
int place_in_pixels(float points, float pixels_per_point);

// The monitor that holds the point (screen pixels), else the primary one; null without monitors.
GLFWmonitor* monitor_at(int x, int y);

// The largest width and height for a window on `monitor`: its work area (the whole screen
// without a monitor), the renderer's limit (0: not known yet) and X's.
std::array<int, 2> largest_window_size(GLFWmonitor* monitor, int renderer_limit);

// The renderer's limit on either side of what it draws: the smaller of its largest texture and
// its largest viewport. Needs the window's OpenGL context current; 0 when it gives none.
int renderer_size_limit();

}  // namespace corvane::platform
