#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/top_level_windows.hpp"

// Small pictures of single windows and of screen rectangles, made at their final size, and the
// test that tells whether a picture changed enough to be sent again.
namespace corvane::host {

// 3 bytes a pixel (R, G, B), rows from the top, no gap between rows.
struct RgbPicture {
    std::vector<std::uint8_t> rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct JpegPicture {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Windows this wide or high are not pictured.
inline constexpr std::int32_t kLargestWindowEdge = 16384;
inline constexpr std::uint32_t kLargestDisplayPicture = 640;
inline constexpr std::uint32_t kSmallestDisplayPicture = 64;

// The window at most `largest_edge` pixels on its longer side; none for a window that is not
// listed, is minimised or hung, is too large, or gives no picture (a debug line says why).
std::optional<RgbPicture> window_picture(platform::TopLevelWindows& windows, platform::WindowHandle window,
                                         std::uint32_t largest_edge);

// `shown` of the window (whose rectangle is `window_rect`) at `width` x `height`. A window that
// drew nothing at all gives the error "nothing was drawn", not a black picture.
Result<std::vector<std::uint8_t>> preview_window(platform::TopLevelWindows& windows, platform::WindowHandle window,
                                                 const platform::ScreenRect& window_rect,
                                                 const platform::ScreenRect& shown, std::uint32_t width,
                                                 std::uint32_t height);

// The screen's rectangle at `width` x `height`, as RGB bytes.
Result<std::vector<std::uint8_t>> copy_screen_rect(platform::TopLevelWindows& windows, const platform::ScreenRect& rect,
                                                   std::uint32_t width, std::uint32_t height);

// A display's rectangle as a JPEG at most 640 pixels wide (`wanted_width`, at least 64, and no
// wider than the display), its height in proportion.
Result<JpegPicture> display_picture_jpeg(platform::TopLevelWindows& windows, const platform::ScreenRect& rect,
                                         std::uint32_t wanted_width);

// The size of a display picture: `wanted_width` (at least 64) within the display's width and
// 640 pixels, the height in proportion, at least 1.
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize display_picture_size(const platform::ScreenRect& rect, std::uint32_t wanted_width);

// Pictures of different lengths have changed; otherwise more than one pixel in 1000 bytes must
// differ, a pixel differing when one of its channels moved by more than 24.
bool picture_changed(std::span<const std::uint8_t> now, std::span<const std::uint8_t> before);

}  // namespace corvane::host
