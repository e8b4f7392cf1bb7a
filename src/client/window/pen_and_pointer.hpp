#pragma once

#include <optional>

#include "window/app.hpp"

struct ImDrawList;

// Between the picture on the screen and the host's coordinates: the pen's samples go to the host
// as fractions of its display, and the host's pointer, which is not in the video, is painted over
// the picture in the shape the host last sent.
namespace corvane::client {

// Tells the pen input where the picture is (none: the pen is not the host's) and hands each
// sample since the last call to the host. `mapping` is the picture's rectangle the samples are
// measured against.
void update_pen(SessionView& view, std::optional<PointRect> picture, float pixels_per_point, const PointRect& mapping);

// Paints the host's pointer with its hotspot at (x, y), sized as the host's pixels are in a
// picture from `picture_left` to `picture_right`; a dot when no shape came yet.
void draw_host_pointer(const SessionView& view, ImDrawList& painter, float x, float y, float picture_left,
                       float picture_right);

// The physical pixels of a coordinate in points: rounded half away from zero, 0 for not a
// number, the largest 32-bit value beyond it.
std::int32_t physical_pixels(float points, float pixels_per_point);

}  // namespace corvane::client
