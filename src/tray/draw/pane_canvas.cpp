/*
 * Draws plain shapes into an array of pixels and hands the picture out as packed RGB bytes. Shapes
 * are first cut to the canvas; curved ones then test pixel centres, which gives hard edges, while
 * blend mixes a single pixel by its alpha. Each write keeps the fourth byte zero.
 */
#include "draw/pane_canvas.hpp"

#include <algorithm>

namespace corvane::tray {

namespace {

// A pane is at most a screen in size; anything larger is a fault of its caller.
constexpr int kLargestSide = 16384;

// A rectangle outside the canvas can come back inverted: at width 100, 120..130 becomes 120..100.
// Loops over it do nothing, but a width taken from it must be raised to 0.
PixelRect clipped(PixelRect rect, int width, int height) {
    return {std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, width), std::min(rect.bottom, height)};
}

// Whether a pixel's centre lies inside a rectangle whose corners are rounded by `radius`.
bool inside_rounded(PixelRect rect, int radius, int x, int y) {
    if (!rect.holds(x, y)) return false;
    const double px = x + 0.5;
    const double py = y + 0.5;
    // The radius is held to half the shorter side (8 on a 10 by 4 rectangle becomes 2), which also
    // keeps the clamps' lower bounds from passing the upper ones.
    const double r = std::min({static_cast<double>(radius), rect.width() / 2.0, rect.height() / 2.0});
    if (r <= 0) return true;
    const double cx = std::clamp(px, rect.left + r, rect.right - r);
    const double cy = std::clamp(py, rect.top + r, rect.bottom - r);
    // Along a straight edge one difference is 0, so only corners lose pixels: with radius 8 the
    // corner pixel gives 7.5² + 7.5² = 112.5, more than 64, and is left out.
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
}

}  // namespace

std::optional<Canvas> Canvas::make(int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width > kLargestSide || height > kLargestSide) return std::nullopt;
    return Canvas(width, height);
}

void Canvas::fill(std::uint32_t colour) { std::ranges::fill(pixels_, colour & 0xFFFFFF); }

void Canvas::fill_rect(PixelRect rect, std::uint32_t colour) {
    const auto r = clipped(rect, width_, height_);
    for (int y = r.top; y < r.bottom; ++y) {
        std::fill_n(pixels_.begin() + static_cast<std::ptrdiff_t>(y) * width_ + r.left, std::max(r.width(), 0), colour & 0xFFFFFF);
    }
}

void Canvas::blend(int x, int y, std::uint32_t colour, std::uint8_t alpha, PixelRect clip) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || !clip.holds(x, y) || alpha == 0) return;
    auto& pixel = pixels_[static_cast<std::size_t>(y) * width_ + x];
    std::uint32_t mixed = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int under = static_cast<int>((pixel >> shift) & 0xFF);
        const int over = static_cast<int>((colour >> shift) & 0xFF);
        // The 127, signed like the difference, turns the cut towards zero into rounding to
        // nearest: from 0 towards 3 at alpha 230, 690 + 127 gives 3, where 690 alone gives 2.
        const int value = under + ((over - under) * alpha + (over >= under ? 127 : -127)) / 255;
        mixed |= static_cast<std::uint32_t>(std::clamp(value, 0, 255)) << shift;
    }
    pixel = mixed;
}

void Canvas::round_rect(PixelRect rect, std::uint32_t fill, std::uint32_t border, int radius) {
    const auto r = clipped(rect, width_, height_);
    // Taken from the uncut rectangle, so corners keep their place when the shape crosses the
    // canvas edge. A shape two pixels wide or less has no inside and is all border.
    const PixelRect inner{rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1};
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            if (!inside_rounded(rect, radius, x, y)) continue;
            pixels_[static_cast<std::size_t>(y) * width_ + x] =
                (inside_rounded(inner, radius - 1, x, y) ? fill : border) & 0xFFFFFF;
        }
    }
}

void Canvas::ellipse(PixelRect box, std::uint32_t colour) {
    const auto r = clipped(box, width_, height_);
    const double cx = (box.left + box.right) / 2.0;
    const double cy = (box.top + box.bottom) / 2.0;
    const double rx = box.width() / 2.0;
    const double ry = box.height() / 2.0;
    if (rx <= 0 || ry <= 0) return;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            // Scaled by the radii, so the outline is the unit circle: in a 4 by 4 box the corner
            // pixel gives 0.75² + 0.75² = 1.125 and stays out.
            const double dx = (x + 0.5 - cx) / rx;
            const double dy = (y + 0.5 - cy) / ry;
            if (dx * dx + dy * dy <= 1.0) pixels_[static_cast<std::size_t>(y) * width_ + x] = colour & 0xFFFFFF;
        }
    }
}

std::vector<std::uint8_t> Canvas::rgb_bytes() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pixels_.size() * 3);
    for (const auto pixel : pixels_) {
        bytes.push_back(static_cast<std::uint8_t>(pixel >> 16));
        bytes.push_back(static_cast<std::uint8_t>(pixel >> 8));
        bytes.push_back(static_cast<std::uint8_t>(pixel));
    }
    return bytes;
}

}  // namespace corvane::tray
