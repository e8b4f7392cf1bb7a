/*
 * Works out how fast, how large and at how many bits a second a stream runs. The frame rate and
 * size come from the arguments alone; the bit rate rule takes that size and rate and rewrites the
 * control passed in, after reading the target and current value it held. Sides pass through one
 * helper that makes them even and at least 64.
 */
#include "session/stream_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::host {

namespace {

constexpr double kLongestSide = 4096.0;
constexpr double kPixelBudget = 9'216'000.0;      // 3840 x 2400
constexpr std::int64_t kSaverPixels = 921'600;     // 1280 x 720
constexpr std::int64_t kShortestSide = 64;
constexpr std::uint32_t kSaverFps = 30;

constexpr std::int64_t kFloor = 1'000'000;
constexpr std::int64_t kSaverFloor = 250'000;
// Bits for one pixel of one picture: 1920 x 1080 at 60 is 124,416,000 pixels a second, so about
// 9.95 Mbit/s at 0.08.
constexpr double kBitsPerPixel = 0.08;
constexpr double kSaverBitsPerPixel = 0.03;

std::int64_t even(std::int64_t value) { return value & ~std::int64_t{1}; }

// A side from a float: even, and at least the shortest side.
std::int64_t side(double value) { return std::max(even(saturating_i64(value)), kShortestSide); }

// On overflow the signs pick the end of the range, so a huge viewport stays huge instead of
// wrapping to a negative size.
std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Three quarters, rounded toward zero.
std::int64_t three_quarters(std::int64_t value) { return saturating_product(value, 3) / 4; }

// Within 4096 a side and the pixel budget.
StreamSize within_bounds(double width, double height) {
    double longest = std::max(width, height);
    if (std::isnan(longest)) longest = width;
    // The side limit comes first, then the pixel budget: 4000 x 2500 passes the first, but its
    // 10,000,000 pixels scale by 0.96 to 3840 x 2400. Both factors stop at 1, so nothing is
    // enlarged.
    const double v = std::min(kLongestSide / longest, 1.0);
    const double w = width * v;
    const double h = v * height;
    const double s = std::min(std::sqrt(kPixelBudget / (w * h)), 1.0);
    return StreamSize{side(w * s), side(h * s)};
}

}  // namespace

std::uint32_t stream_frame_rate(const HostOptions& options, std::optional<std::uint32_t> asked_fps,
                                const platform::Monitor& display, bool data_saver) {
    std::uint32_t rate = asked_fps.value_or(options.fps);
    // A display reporting 0 Hz counts as 1. Asking for 144 on a 60 Hz display gives 60, or 30 with
    // the data saver.
    if (options.source == CaptureSource::Display) rate = std::min(rate, std::max(display.refresh_hz, 1u));
    if (data_saver) rate = std::min(rate, kSaverFps);
    if (rate == 0) return 1;
    return std::min(rate, kMostFps);
}

StreamSize stream_size(const HostOptions& options, std::int64_t viewport_width, std::int64_t viewport_height,
                       const platform::Monitor& display, bool data_saver, const std::optional<protocol::Region>& region,
                       std::optional<double> scale) {
    std::int64_t w = viewport_width;
    std::int64_t h = viewport_height;
    if (data_saver) {
        w = three_quarters(w);
        h = three_quarters(h);
    } else if (scale) {
        w = saturating_i64(static_cast<double>(std::max(w, kShortestSide)) * *scale);
        h = saturating_i64(static_cast<double>(std::max(h, kShortestSide)) * *scale);
    }
    double width = static_cast<double>(std::max(w, kShortestSide));
    double height = static_cast<double>(std::max(h, kShortestSide));

    if (options.source == CaptureSource::TestPattern) return within_bounds(width, height);

    const double region_width = region ? region->width : 1.0;
    const double region_height = region ? region->height : 1.0;
    // A region's sides are fractions of the display. The height is held at 1 or more so that the
    // aspect below never divides by zero.
    const double area_width = static_cast<double>(static_cast<std::int64_t>(display.right) - display.left) * region_width;
    const double area_height =
        std::max(static_cast<double>(static_cast<std::int64_t>(display.bottom) - display.top) * region_height, 1.0);

    const double aspect = area_width / area_height;
    // Shortens the side that is too long for the area's shape: a 1600 x 1200 viewport on a 1920 x
    // 1080 display becomes 1600 x 900.
    if (aspect > 0) {
        if (width / height > aspect) {
            width = aspect * height;
        } else {
            height = width / aspect;
        }
    }
    StreamSize size = within_bounds(width, height);

    if (static_cast<double>(size.width) > area_width || static_cast<double>(size.height) > area_height) {
        size = StreamSize{side(area_width), side(area_height)};
    }
    // A 1920 x 1080 viewport was cut to 1440 x 810 above, still 1,166,400 pixels, so both sides
    // shrink by about 0.889, to some 1280 x 720.
    if (data_saver && saturating_product(size.width, size.height) >= kSaverPixels + 1) {
        const double f = std::sqrt(static_cast<double>(kSaverPixels) /
                                   (static_cast<double>(size.width) * static_cast<double>(size.height)));
        size = StreamSize{side(static_cast<double>(size.width) * f), side(static_cast<double>(size.height) * f)};
    }
    return size;
}

void apply_bitrate_rule(BitrateControl& bitrate, bool data_saver, std::optional<std::int64_t> client_bitrate,
                        std::int64_t width, std::int64_t height, std::int64_t fps) {
    const std::int64_t previous_target = bitrate.target;
    const std::int64_t previous_current = bitrate.current;

    bitrate.bits_per_pixel = data_saver ? kSaverBitsPerPixel : kBitsPerPixel;
    bitrate.client_request = data_saver ? std::nullopt : client_bitrate;
    bitrate.floor = data_saver ? kSaverFloor : kFloor;

    std::int64_t target = 0;
    if (bitrate.client_request) {
        target = std::min(*bitrate.client_request, bitrate.ceiling);
    } else {
        const std::int64_t pixels_per_second = saturating_product(saturating_product(width, height), fps);
        const std::int64_t computed = saturating_i64(bitrate.bits_per_pixel * static_cast<double>(pixels_per_second));
        target = std::min(std::max(computed, bitrate.floor), bitrate.max_option);
    }

    std::int64_t current = target;
    // A cut from 10 to 6 Mbit/s is a share of 0.6, so a new target of 5 starts at 3. The floor
    // lifts very small results and the target caps them; a previous target of 0 leaves nothing to
    // carry over.
    if (previous_target > 0 && previous_current < previous_target) {
        const std::int64_t low = bitrate.client_request
                                     ? std::min({bitrate.floor, *bitrate.client_request, bitrate.ceiling})
                                     : bitrate.floor;
        const double share = static_cast<double>(previous_current) / static_cast<double>(previous_target);
        current = std::min(std::max(saturating_i64(share * static_cast<double>(target)), low), target);
    }

    bitrate.target = target;
    bitrate.current = current;
    // Kept so that the target can be computed again without a rebuild when the client withdraws
    // its own bit rate.
    bitrate.base_width = width;
    bitrate.base_height = height;
    bitrate.fps = fps;
}

}  // namespace corvane::host
