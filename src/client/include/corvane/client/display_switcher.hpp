#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/protocol/input_bodies.hpp"

// Which of the host's displays comes next in the switcher, and which monitor a point is on.
namespace corvane::client {

// The display to switch to from `current`, `step` places on (+1 next, -1 previous), wrapping
// at both ends. Displays go left to right, then top to bottom, then by id, however the host
// listed them; a current id not in the list counts as the first. None for fewer than two
// displays.
std::optional<std::uint32_t> step_display(std::span<const protocol::DisplayInfo> displays, std::uint32_t current,
                                          std::int64_t step);

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// The index of the first rectangle the point lies on (left and top edges inside, right and
// bottom edges outside), else of the nearest one (the earlier on a tie); none for no
// rectangles.
std::optional<std::size_t> display_at_point(Point point, std::span<const Rect> rects);

}  // namespace corvane::client
