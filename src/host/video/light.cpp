/*
 * Measures how bright a display's picture is. light_command parses its arguments, finds the
 * monitor, prints its HDR state, copies one desktop image to memory, and prints the light at the
 * points asked for and at the brightest sampled pixel. Both pixel formats are turned into nits in
 * light_at, so the printing code needs no knowledge of them. Points are given and printed in
 * desktop coordinates, while the image is indexed from the monitor's top left corner.
 */
#include "video/light.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "corvane/base/number_text.hpp"
#include "corvane/base/text.hpp"
#include "corvane/platform/graphics_device.hpp"
#include "corvane/platform/monitors.hpp"
#include "video/device_cache.hpp"

namespace corvane::host {
namespace {

constexpr std::string_view kLightUsage = "light DISPLAY [X,Y ...]";
// Brightness is given in nits: scRGB's 1.0, and sRGB's full white, are 80 nits.
constexpr float kNitsPerUnit = 80.0f;
// The brightest spot is looked for on every 4th pixel of every 4th row.
constexpr std::uint32_t kSampleStep = 4;

// A desktop image in memory: rows of `width` pixels without padding, 8 bytes a pixel (R, G, B, A
// as half floats) in FP16, else 4 (B, G, R, A).
struct DesktopImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool fp16 = false;
    std::vector<std::uint8_t> pixels;
};

// All four values are in nits. In FP16 they can be negative or infinite, as half_to_nits passes
// both on.
struct PixelLight {
    float red = 0;
    float green = 0;
    float blue = 0;
    float luminance = 0;
};

// A decimal i32 with an optional sign; a lone sign is no number.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses a plus that follows a first sign, as in "-+5", as well as the lone sign.
    if (text.empty() || text.front() == '+') return std::nullopt;
    const auto magnitude = parse_unsigned<std::uint32_t>(text);
    if (!magnitude) return std::nullopt;
    // Widened to 64 bits before the sign is applied, so "-2147483648" works although its magnitude
    // does not fit an i32; "2147483648" fails the range check below.
    const std::int64_t value = negative ? -std::int64_t(*magnitude) : std::int64_t(*magnitude);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::uint16_t read_u16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

// The caller must keep x and y inside the image; nothing is checked here. Alpha is ignored in both
// formats.
PixelLight light_at(const DesktopImage& image, std::uint32_t x, std::uint32_t y) {
    PixelLight light;
    if (image.fp16) {
        const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 8;
        light.red = half_to_nits(read_u16(p));
        light.green = half_to_nits(read_u16(p + 2));
        light.blue = half_to_nits(read_u16(p + 4));
    } else {
        const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
        // The bytes are stored blue first, so red is the third one.
        light.red = srgb_to_linear(p[2]);
        light.green = srgb_to_linear(p[1]);
        light.blue = srgb_to_linear(p[0]);
    }
    // The Rec. 709 weights, which fit sRGB and scRGB alike. They add up to 1, so white at 80 nits
    // in each channel gives 80 nits.
    light.luminance = 0.2126f * light.red + 0.7152f * light.green + 0.0722f * light.blue;
    return light;
}

// The display's HDR state and SDR white level, each as the display configuration tells it.
void print_display_line(platform::DisplaySystem& displays, const platform::Monitor& monitor, std::ostream& out) {
    // Stays false when the display configuration gives no answer, so "off" also covers an unknown
    // state; an unknown white level is printed as such.
    bool hdr = false;
    std::optional<double> white;
    if (const auto path = platform::find_display_target(displays, monitor.device_name)) {
        if (const auto colour = displays.advanced_colour(*path)) hdr = colour->enabled;
        if (const auto nits = displays.sdr_white_nits(*path)) white = *nits;
    }
    const std::string white_text = white ? fmt::format("{:.0f} nits", *white) : "unknown";
    out << fmt::format("{} {}: HDR {}, SDR white {}\n", monitor.id, monitor.name, hdr ? "on" : "off", white_text);
}

// One desktop image of the display, copied to memory.
Result<DesktopImage> take_desktop_image(platform::DisplaySystem& displays, const platform::Monitor& monitor,
                                        CaptureClock& clock, const LightTimes& times) {
    auto found = platform::find_display_output(displays, monitor);
    if (!found) return fail(std::move(found.error()));
    // The device is made on the adapter that drives this output, as duplication needs the two to
    // match.
    auto device = create_d3d11_device(*found->adapter);
    if (!device) return fail(std::move(device.error()));
    auto started = found->output->duplicate(**device, true);
    if (!started) {
        auto& failure = started.error();
        return fail(std::move(failure.reason)
                        .context(failure.unsupported ? "this X server cannot duplicate in FP16"
                                                     : "the display cannot be duplicated"));
    }
    auto& duplication = **started;

    const auto start = clock.now();
    std::shared_ptr<const platform::GraphicsTexture> image;
    while (!image) {
        auto frame = duplication.acquire_next_frame(times.acquire_wait);
        if (!frame) {
            // A failed acquire, whatever its reason, is tried again until give_up has passed since
            // the start; the last reason then goes into the message.
            if (clock.now() - start >= times.give_up)
                return fail("no desktop image (nothing on the display changed in 5 s?): {}", frame.error().reason);
            continue;
        }
        // A frame without a present time or an image brings no new desktop picture, for example
        // when only the pointer moved. It is released first, because the next frame cannot be
        // acquired while one is held.
        if (!frame->present_time || !frame->image) {
            duplication.release_frame();
            continue;
        }
        image = std::move(frame->image);
    }

    // The frame stays held from here until the copy is done, so each return in between has to
    // release it.
    const auto description = image->description();
    auto staging = (*device)->create_texture(description);
    if (!staging) {
        duplication.release_frame();
        return fail(std::move(staging.error()));
    }
    if (!*staging) {
        duplication.release_frame();
        return fail("no staging texture");
    }
    // The result is only looked at after the release, so a failed copy gives the frame back too.
    const auto copied = (*device)->copy_texture(**staging, *image);
    // Drops the reference to the desktop texture before its frame is released, as the texture
    // belongs to the frame.
    image.reset();
    duplication.release_frame();
    if (!copied) return fail(std::move(copied.error()));

    DesktopImage desktop;
    desktop.width = description.width;
    desktop.height = description.height;
    desktop.fp16 = description.format == platform::TextureFormat::Rgba16Float;
    const std::size_t row = std::size_t(desktop.width) * (desktop.fp16 ? 8 : 4);
    const auto bytes = std::as_const(**staging).bytes();
    const std::size_t pitch = (*staging)->row_pitch();
    // Guards the row copies below, which read a full row at each multiple of the pitch.
    if (pitch < row || bytes.size() < pitch * desktop.height) return fail("the desktop image is smaller than its size");
    desktop.pixels.resize(row * desktop.height);
    // Copied row by row because the pitch may exceed the row: 1920 pixels take 7680 bytes in 8-bit
    // and 15360 in FP16, and whatever follows is padding that light_at does not expect.
    for (std::uint32_t y = 0; y < desktop.height; ++y)
        std::memcpy(desktop.pixels.data() + row * y, bytes.data() + pitch * y, row);
    return desktop;
}

void print_measurements(const DesktopImage& image, const platform::Monitor& monitor,
                        const std::vector<LightPoint>& points, std::ostream& out) {
    out << fmt::format("desktop image: {}x{}, {}\n", image.width, image.height,
                       image.fp16 ? "FP16 (scRGB)" : "8-bit (SDR)");
    for (const auto& point : points) {
        // Moves the point into the image: on a monitor whose left edge is at -1920, a point at
        // -1900 becomes column 20. The 64-bit difference cannot overflow for two i32 values.
        const std::int64_t x = std::int64_t(point.x) - monitor.left;
        const std::int64_t y = std::int64_t(point.y) - monitor.top;
        // A point off this display gets its own line, and the remaining points are still measured.
        if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
            out << fmt::format("({}, {}): not on this display\n", point.x, point.y);
            continue;
        }
        const auto light = light_at(image, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        out << fmt::format("({}, {}): {:.0f} nits (red {:.0f}, green {:.0f}, blue {:.0f})\n", point.x, point.y,
                           light.luminance, light.red, light.green, light.blue);
    }
    float brightest = 0;
    std::uint32_t at_x = 0;
    std::uint32_t at_y = 0;
    // At 1920x1080 this looks at 480 x 270 = 129,600 pixels, a sixteenth of them, so a bright spot
    // smaller than 4 pixels can be missed.
    for (std::uint32_t y = 0; y < image.height; y += kSampleStep) {
        for (std::uint32_t x = 0; x < image.width; x += kSampleStep) {
            const float luminance = light_at(image, x, y).luminance;
            // Strictly greater, so the first of several equal pixels wins, and a wholly black
            // image reports 0 nits at its top left corner.
            if (luminance > brightest) {
                brightest = luminance;
                at_x = x;
                at_y = y;
            }
        }
    }
    out << fmt::format("brightest: {:.0f} nits at ({}, {})\n", brightest, std::int64_t(at_x) + monitor.left,
                       std::int64_t(at_y) + monitor.top);
}

}  // namespace

Result<LightPoint> parse_light_point(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return fail(std::string(kLightUsage));
    // Spaces around either number are allowed, so "10, 20" passes when it arrives as one argument.
    const auto x = parse_i32(trim_ascii_whitespace(text.substr(0, comma)));
    const auto y = parse_i32(trim_ascii_whitespace(text.substr(comma + 1)));
    if (!x || !y) return fail(std::string(kLightUsage));
    return LightPoint{*x, *y};
}

// The first malformed point fails the whole list. No arguments give an empty list, and the command
// then reports only the brightest spot.
Result<std::vector<LightPoint>> collect_light_points(Words args) {
    std::vector<LightPoint> points;
    for (const auto& arg : args) {
        auto point = parse_light_point(arg);
        if (!point) return fail(std::move(point.error()));
        points.push_back(*point);
    }
    return points;
}

float srgb_to_linear(std::uint8_t value) {
    const float v = static_cast<float>(value) / 255.0f;
    // The sRGB curve: a straight line near black, a power above it. 255 gives 80 nits, while 128,
    // about half the code range, gives only about 17.
    const float linear = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    return linear * kNitsPerUnit;
}

// Decodes a 16-bit float by hand: one sign bit, five exponent bits with a bias of 15, ten mantissa
// bits. 0x3C00 has exponent 15 and mantissa 0, which is 1.0 and so 80 nits.
float half_to_nits(std::uint16_t half) {
    const bool negative = (half & 0x8000) != 0;
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    float value;
    // Exponent 0 means zero or a subnormal, which has no implied leading 1. Exponent 31 becomes
    // infinity whatever the mantissa, so a NaN is reported as infinity too.
    if (exponent == 0)
        value = static_cast<float>(mantissa) / 1024.0f * std::ldexp(1.0f, -14);
    else if (exponent == 31)
        value = std::numeric_limits<float>::infinity();
    else
        value = (1.0f + static_cast<float>(mantissa) / 1024.0f) * std::ldexp(1.0f, exponent - 15);
    // The sign is kept because scRGB uses negative components for colours outside the sRGB gamut.
    return (negative ? -value : value) * kNitsPerUnit;
}

Status light_command(Words args, platform::DisplaySystem& displays, CaptureClock& clock, std::ostream& out,
                     const LightTimes& times) {
    if (args.empty()) return fail(std::string(kLightUsage));
    const auto id = parse_unsigned<std::uint32_t>(args.front());
    if (!id) return fail(std::string(kLightUsage));
    // The points are parsed before the display is looked up, so a typing mistake is reported
    // without waiting for a desktop image.
    const auto points = collect_light_points(args.subspan(1));
    if (!points) return fail(points.error());

    auto monitors = platform::list_monitors(displays);
    if (!monitors) return fail(std::move(monitors.error()));
    const auto monitor = platform::take_display_with_id(std::move(*monitors), *id);
    if (!monitor) return fail("no display {}", *id);

    // Printed before the capture, so the HDR state is shown even when no desktop image can be had.
    print_display_line(displays, *monitor, out);
    const auto image = take_desktop_image(displays, *monitor, clock, times);
    if (!image) return fail(image.error());
    print_measurements(*image, *monitor, *points, out);
    return {};
}

}  // namespace corvane::host
