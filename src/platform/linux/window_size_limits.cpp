/*
 * Converts sizes and positions from points to pixels and finds the largest window a monitor and
 * the renderer allow. The limits are combined by taking the smallest known one, and an unknown one
 * (no monitor, or 0) is left out.
 */
#include "linux/window_size_limits.hpp"

#include <algorithm>
#include <cmath>

#include <GLFW/glfw3.h>

namespace corvane::platform {

namespace {

double scaled(float points, float pixels_per_point) {
    return std::round(static_cast<double>(points) * static_cast<double>(pixels_per_point));
}

}  // namespace

int size_in_pixels(float points, float pixels_per_point) {
    const double pixels = scaled(points, pixels_per_point);
    // Written as a negation so that NaN also gives 1. Otherwise 101 points at 1.5 are 151.5,
    // rounded to 152.
    if (!(pixels >= 1.0)) return 1;
    return static_cast<int>(std::min(pixels, static_cast<double>(kLargestXSize)));
}

int place_in_pixels(float points, float pixels_per_point) {
    const double pixels = scaled(points, pixels_per_point);
    // `clamp` would let NaN through, and converting that to int is undefined.
    if (std::isnan(pixels)) return 0;
    return static_cast<int>(std::clamp(pixels, -static_cast<double>(kLargestXSize), static_cast<double>(kLargestXSize)));
}

GLFWmonitor* monitor_at(int x, int y) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int mx = 0;
        int my = 0;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (!mode) continue;
        // Right and bottom edges are exclusive: beside a monitor 1920 wide at 0, x = 1920 belongs
        // to the next.
        if (x >= mx && x < mx + mode->width && y >= my && y < my + mode->height) return monitors[i];
    }
    return glfwGetPrimaryMonitor();
}

std::array<int, 2> largest_window_size(GLFWmonitor* monitor, int renderer_limit) {
    std::array<int, 2> largest{kLargestXSize, kLargestXSize};
    if (monitor) {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        glfwGetMonitorWorkarea(monitor, &x, &y, &width, &height);
        if (width > 0 && height > 0) largest = {std::min(width, largest[0]), std::min(height, largest[1])};
    }
    if (renderer_limit > 0) largest = {std::min(renderer_limit, largest[0]), std::min(renderer_limit, largest[1])};
    return largest;
}

// Needs a current OpenGL context.
int renderer_size_limit() {
    GLint texture = 0;
    GLint viewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    int limit = 0;
    for (const GLint side : {texture, viewport[0], viewport[1]}) {
        // Values left at 0 are skipped: 16384, 32768 and 0 give 16384.
        if (side > 0) limit = limit == 0 ? side : std::min(limit, static_cast<int>(side));
    }
    return limit;
}

}  // namespace corvane::platform
