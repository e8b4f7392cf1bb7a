/*
 * Makes scaled RGB pictures of windows and screen areas, and judges whether two pictures differ
 * enough to matter. window_picture checks the window, works out its shown part and target size,
 * and has preview_window draw it; display_picture_jpeg chooses a size, copies the screen through
 * copy_screen_rect and encodes the result. Both paths turn the platform's BGRA pixels into packed
 * RGB, three bytes a pixel, the layout picture_changed expects. A failed window drawing is logged
 * and becomes no picture, while display failures go back to the caller as errors.
 */
#include "desktop/window_pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "corvane/base/log.hpp"
#include "desktop/input_desktop.hpp"
#include "desktop/jpeg.hpp"
#include "desktop/window_list.hpp"
#include "desktop/window_rules.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

// A pixel counts as different when one of its channels moved by more than this (JPEG noise and
// dithering stay below it).
constexpr int kChannelTolerance = 24;

std::int64_t width_of(const platform::ScreenRect& r) { return std::int64_t(r.right) - r.left; }
std::int64_t height_of(const platform::ScreenRect& r) { return std::int64_t(r.bottom) - r.top; }

// Rounded half away from zero, held within 0 and the largest u32, then at least 1.
std::uint32_t picture_edge(double value) {
    // The clamp comes before the cast because converting a double outside the target's range is
    // undefined. A very flat window whose height scales to 0.4 still gets one row.
    const double rounded = std::round(value);
    const double held = std::clamp(rounded, 0.0, double(std::numeric_limits<std::uint32_t>::max()));
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(held), 1);
}

std::vector<std::uint8_t> to_rgb(const platform::BgraPicture& picture) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(picture.pixels.size() / 4 * 3);
    // The bound `i + 3` leaves out an incomplete last pixel; the fourth byte, alpha, is dropped.
    for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
        rgb.push_back(picture.pixels[i + 2]);
        rgb.push_back(picture.pixels[i + 1]);
        rgb.push_back(picture.pixels[i]);
    }
    return rgb;
}

// Alpha is ignored, and a picture without pixels counts as black too.
bool all_black(const platform::BgraPicture& picture) {
    for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4)
        if (picture.pixels[i] || picture.pixels[i + 1] || picture.pixels[i + 2]) return false;
    return true;
}

}  // namespace

std::optional<RgbPicture> window_picture(platform::TopLevelWindows& windows, platform::WindowHandle window,
                                         std::uint32_t largest_edge) {
    if (!is_listed_window(windows, window) || windows.minimized(window) || windows.hung(window)) return std::nullopt;
    const auto rect = windows.window_rect(window);
    if (!rect) return std::nullopt;
    platform::ScreenRect shown = *rect;
    // Keeps the part the window rectangle and the frame bounds share: 0 to 800 cut by 7 to 793
    // leaves 786 pixels. When they share nothing, the full rectangle stays.
    if (const auto bounds = windows.frame_bounds(window)) {
        const platform::ScreenRect cut{std::max(rect->left, bounds->left), std::max(rect->top, bounds->top),
                                       std::min(rect->right, bounds->right), std::min(rect->bottom, bounds->bottom)};
        if (width_of(cut) > 0 && height_of(cut) > 0) shown = cut;
    }
    // The upper limit is held against the whole window, not the cut, because print_window is given
    // both rectangles.
    if (width_of(*rect) > kLargestWindowEdge || height_of(*rect) > kLargestWindowEdge) return std::nullopt;
    if (width_of(shown) <= 0 || height_of(shown) <= 0) return std::nullopt;

    const double width = double(width_of(shown));
    const double height = double(height_of(shown));
    // One factor for both edges keeps the proportions, and the cap of 1 prevents enlarging. With a
    // largest edge of 400, 1600 by 900 becomes 400 by 225, while 300 by 200 stays as it is.
    const double scale = std::min(double(largest_edge) / std::max(width, height), 1.0);
    const std::uint32_t picture_width = picture_edge(width * scale);
    const std::uint32_t picture_height = picture_edge(height * scale);
    auto rgb = preview_window(windows, window, *rect, shown, picture_width, picture_height);
    if (!rgb) {
        log::debug(kToplevelLog, "windows: no picture of window {}: {}", window_text(window), rgb.error());
        return std::nullopt;
    }
    return RgbPicture{std::move(*rgb), picture_width, picture_height};
}

Result<std::vector<std::uint8_t>> preview_window(platform::TopLevelWindows& windows, platform::WindowHandle window,
                                                 const platform::ScreenRect& window_rect,
                                                 const platform::ScreenRect& shown, std::uint32_t width,
                                                 std::uint32_t height) {
    auto picture = windows.print_window(window, window_rect, shown, width, height);
    if (!picture) return fail(std::move(picture.error()));
    // An all-black drawing counts as a failure, so a window that really is black gives no picture
    // either.
    if (all_black(*picture)) return fail("nothing was drawn");
    return to_rgb(*picture);
}

Result<std::vector<std::uint8_t>> copy_screen_rect(platform::TopLevelWindows& windows, const platform::ScreenRect& rect,
                                                   std::uint32_t width, std::uint32_t height) {
    follow_input_desktop();
    // Black is accepted here, unlike in preview_window.
    auto picture = windows.copy_screen(rect, width, height);
    if (!picture) return fail(std::move(picture.error()));
    return to_rgb(*picture);
}

PictureSize display_picture_size(const platform::ScreenRect& rect, std::uint32_t wanted_width) {
    // At least 1, as the height below is divided by it.
    const std::int64_t rect_width = std::max<std::int64_t>(width_of(rect), 1);
    // The wanted width is first raised to the smallest, then capped by the display's own width and
    // the largest. A display narrower than the smallest therefore keeps its own width.
    const std::int64_t width = std::min<std::int64_t>(
        {std::max(wanted_width, kSmallestDisplayPicture), rect_width, kLargestDisplayPicture});
    const double height = double(height_of(rect)) * double(width) / double(rect_width);
    return {static_cast<std::uint32_t>(width), picture_edge(height)};
}

Result<JpegPicture> display_picture_jpeg(platform::TopLevelWindows& windows, const platform::ScreenRect& rect,
                                         std::uint32_t wanted_width) {
    // The same size goes to the copy, the encoder and the result, so the encoder's dimensions fit
    // the bytes it gets.
    const auto size = display_picture_size(rect, wanted_width);
    auto rgb = copy_screen_rect(windows, rect, size.width, size.height);
    if (!rgb) return fail(std::move(rgb.error()));
    auto jpeg = encode_jpeg(*rgb, size.width, size.height);
    if (!jpeg) return fail(std::move(jpeg.error()));
    return JpegPicture{std::move(*jpeg), size.width, size.height};
}

bool picture_changed(std::span<const std::uint8_t> now, std::span<const std::uint8_t> before) {
    if (now.size() != before.size()) return true;
    const std::size_t pixels = now.size() / 3;
    std::size_t differing = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            // The break counts a pixel once, however many of its channels moved.
            if (std::abs(int(now[p * 3 + c]) - int(before[p * 3 + c])) > kChannelTolerance) {
                ++differing;
                break;
            }
        }
    }
    // Changed means more than 3 pixels in 1000, in whole numbers to avoid rounding. Of 57600
    // pixels, 172 differing are not enough and 173 are; two empty pictures count as unchanged.
    return differing * 1000 > pixels * 3;
}

}  // namespace corvane::host
