/*
 * Draws the tray icon as two overlapping rounded screens, the front one filled and the back one an
 * outline. Each pixel is sampled at 16 points against the two shapes; the samples that hit give
 * its colour, and their share gives its opacity. The kind changes only the front screen's colour
 * or the opacity of the whole, while the outline keeps the caller's colour.
 */
#include "corvane/tray/tray_icon_picture.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::tray {

namespace {

constexpr std::uint32_t kSessionGreen = 0x3FB950;
constexpr std::uint32_t kAskingAmber = 0xF0A030;
// A host that does not run or does not reach the service shows its icon faded.
constexpr double kOffOpacity = 0.45;

struct RoundedBox {
    double cx, cy;  // centre
    double bx, by;  // inner half-size
    double radius;
};

// In units of the picture's side.
constexpr RoundedBox kFrontScreen{0.63, 0.63, 0.24, 0.18, 0.09};
constexpr RoundedBox kBackScreen{0.36, 0.36, 0.23, 0.17, 0.09};

// Negative inside, zero on the edge, positive outside. The radius widens the inner box on every
// side: the front screen ends at 0.63 + 0.24 + 0.09 = 0.96 across.
double signed_distance(double px, double py, const RoundedBox& box) {
    const double qx = std::abs(px - box.cx) - box.bx;
    const double qy = std::abs(py - box.cy) - box.by;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - box.radius;
}

struct Rgb {
    int r, g, b;
};

// Red is the high byte: 0x3FB950 gives 63, 185, 80.
Rgb rgb_of(std::uint32_t colour) {
    return {static_cast<int>((colour >> 16) & 0xFF), static_cast<int>((colour >> 8) & 0xFF), static_cast<int>(colour & 0xFF)};
}

std::uint8_t channel(double value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0)); }

}  // namespace

std::vector<std::uint8_t> draw_tray_icon(std::uint32_t size, std::uint8_t kind, std::uint32_t colour) {
    std::vector<std::uint8_t> pixels(std::size_t{size} * size * 4, 0);
    // Returns before the divisions by size below.
    if (size == 0) return pixels;
    std::uint32_t front_colour = colour;
    double opacity = 1.0;
    switch (static_cast<TrayIconKind>(kind)) {
        case TrayIconKind::Idle: break;
        case TrayIconKind::Session: front_colour = kSessionGreen; break;
        case TrayIconKind::Asking: front_colour = kAskingAmber; break;
        // Any other number is drawn faded too.
        default: opacity = kOffOpacity; break;
    }
    const Rgb front = rgb_of(front_colour);
    const Rgb outline = rgb_of(colour);
    // At least 1.3 pixels, so the outline never thins out of sight at small sizes.
    const double stroke = std::max(1.3 / size, 0.085);

    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            int counted = 0;
            long r = 0, g = 0, b = 0;
            for (int k = 0; k < 16; ++k) {
                // A 4 by 4 grid, at 0.125, 0.375, 0.625 and 0.875 of the pixel each way.
                const double px = ((k % 4) * 0.25 + x + 0.125) / size;
                const double py = ((k / 4) * 0.25 + y + 0.125) / size;
                const double d1 = signed_distance(px, py, kFrontScreen);
                const double d2 = signed_distance(px, py, kBackScreen);
                const Rgb* sample = nullptr;
                // The front screen covers the back one, whose outline lies just inside its edge
                // and stops 0.9 of a stroke short of the front, leaving a gap.
                if (d1 <= 0) {
                    sample = &front;
                } else if (d2 >= -stroke && d2 <= 0 && d1 > 0.9 * stroke) {
                    sample = &outline;
                }
                if (sample == nullptr) continue;
                ++counted;
                r += sample->r;
                g += sample->g;
                b += sample->b;
            }
            if (counted == 0) continue;
            // Bytes go blue, green, red, alpha. Colour is averaged over the hits alone, so edges
            // fade without darkening: 8 hits at opacity 0.45 give alpha 57.
            auto* out = &pixels[(std::size_t{y} * size + x) * 4];
            out[0] = channel(static_cast<double>(b) / counted);
            out[1] = channel(static_cast<double>(g) / counted);
            out[2] = channel(static_cast<double>(r) / counted);
            out[3] = channel(counted / 16.0 * opacity * 255.0);
        }
    }
    return pixels;
}

}  // namespace corvane::tray
