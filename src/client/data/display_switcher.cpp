/*
 * Chooses displays in two ways: stepping through them in left-to-right order, and finding the one
 * at or nearest to a point. Both functions work on the caller's lists without changing them and
 * return nullopt when there is nothing to choose.
 */
#include "corvane/client/display_switcher.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

namespace corvane::client {

std::optional<std::uint32_t> step_display(std::span<const protocol::DisplayInfo> displays, std::uint32_t current,
                                          std::int64_t step) {
    if (displays.size() < 2) return std::nullopt;
    // Sorting pointers leaves the caller's list in its own order and avoids copying the entries.
    std::vector<const protocol::DisplayInfo*> order;
    order.reserve(displays.size());
    for (const auto& display : displays) order.push_back(&display);
    // The total order of floating-point values keeps the sort well-defined for any coordinates
    // a host sends, NaN and -0.0 included.
    std::ranges::sort(order, [](const protocol::DisplayInfo* a, const protocol::DisplayInfo* b) {
        if (const auto by_x = std::strong_order(a->x, b->x); by_x != 0) return by_x < 0;
        if (const auto by_y = std::strong_order(a->y, b->y); by_y != 0) return by_y < 0;
        return a->id < b->id;
    });
    const auto found = std::ranges::find_if(order, [&](const auto* display) { return display->id == current; });
    const auto count = static_cast<std::int64_t>(order.size());
    // An unknown current display counts as the leftmost, so a step of 1 then leads to the second.
    const std::int64_t position = found == order.end() ? 0 : found - order.begin();
    // Reduced first, so that no step overflows the sum.
    std::int64_t next = (position + step % count) % count;
    // The remainder keeps the sign of the step: from position 0 of 3, a step of -1 gives -1, which
    // wraps to 2.
    if (next < 0) next += count;
    return order[static_cast<std::size_t>(next)]->id;
}

std::optional<std::size_t> display_at_point(Point point, std::span<const Rect> rects) {
    if (rects.empty()) return std::nullopt;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const auto& r = rects[i];
        // Right and bottom edges are excluded, so a point on the border of two adjoining displays
        // belongs to the right or lower one. Where rectangles overlap, the first in the list wins.
        if (r.x <= point.x && point.x < r.x + r.width && r.y <= point.y && point.y < r.y + r.height) return i;
    }
    std::size_t nearest = 0;
    double nearest_distance = INFINITY;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const auto& r = rects[i];
        // The gap to the rectangle along one axis, 0 within its span: for x from 0 to 100, a point
        // at 130 gives 30.
        const double dx = std::max({r.x - point.x, 0.0, point.x - (r.x + r.width)});
        const double dy = std::max({r.y - point.y, 0.0, point.y - (r.y + r.height)});
        const double distance = std::sqrt(dx * dx + dy * dy);
        // Strictly less, so the earlier of two equally near displays is kept.
        if (distance < nearest_distance) {
            nearest = i;
            nearest_distance = distance;
        }
    }
    return nearest;
}

}  // namespace corvane::client
