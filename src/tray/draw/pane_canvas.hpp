#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The panes' off-screen picture: 32-bit pixels, rows from the top, each pixel in memory as blue,
// green, red and a fourth byte nothing reads (0x00RRGGBB as a little-endian word), the layout a
// 24-bit X visual takes as it is.
namespace corvane::tray {

struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool holds(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class Canvas {
public:
    // Width and height are raised to at least 1; none for a size no pane could need.
    static std::optional<Canvas> make(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint32_t>& pixels() const { return pixels_; }
    std::uint32_t pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

    void fill(std::uint32_t colour);
    void fill_rect(PixelRect rect, std::uint32_t colour);
    // Mixes the colour into one pixel by `alpha` (0 keeps the pixel, 255 replaces it); a pixel
    // outside the canvas or the clip is left alone.
    void blend(int x, int y, std::uint32_t colour, std::uint8_t alpha, PixelRect clip);
    // A rounded rectangle filled with `fill` and outlined one pixel wide in `border`; its corners
    // are quarter circles of the radius.
    void round_rect(PixelRect rect, std::uint32_t fill, std::uint32_t border, int radius);
    void ellipse(PixelRect box, std::uint32_t colour);

    // Red, green and blue bytes of every pixel, rows from the top.
    std::vector<std::uint8_t> rgb_bytes() const;

private:
    Canvas(int width, int height) : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height) {}

    int width_;
    int height_;
    std::vector<std::uint32_t> pixels_;
};

}  // namespace corvane::tray
