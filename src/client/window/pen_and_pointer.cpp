/*
 * Carries the pen from the window to the host and draws the host's pointer over the picture. Pen
 * input arrives in physical pixels, is turned into points, then into a fraction of the mapping
 * rectangle, and last through the view's zoom and offset into a position for `sync_pen`. The
 * pointer goes the other way: its shape is scaled from desktop pixels to the size at which the
 * picture is shown.
 */
#include "window/pen_and_pointer.hpp"

#include <cmath>

#include <imgui.h>

#include "window/input_routing.hpp"

namespace corvane::client {

namespace {

// A host pointer drawn smaller than this would be hard to see on a picture shown small.
constexpr float kSmallestPointerScale = 0.75f;
// The largest float below 2^31 that a 32-bit integer still holds.
constexpr float kLargestPixel = 2'147'483'520.0f;

// The shape the host named, if it is known; otherwise the first one in the map, and null only when
// there are none.
const CursorTexture* current_shape(const SessionView& view) {
    if (view.host_pointer) {
        if (const auto found = view.cursor_shapes.find(view.host_pointer->shape); found != view.cursor_shapes.end()) {
            return &found->second;
        }
    }
    return view.cursor_shapes.empty() ? nullptr : &view.cursor_shapes.begin()->second;
}

}  // namespace

std::int32_t physical_pixels(float points, float pixels_per_point) {
    const float value = std::round(points * pixels_per_point);
    // Checked first, because a NaN fails both comparisons below and would reach the cast, which is
    // undefined for it. Values too large for the type are clamped: 10.5 points at 1.5 give 15.75
    // and so 16, while an infinity gives the type's limit.
    if (std::isnan(value)) return 0;
    if (value > kLargestPixel) return INT32_MAX;
    if (value < -kLargestPixel) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

void update_pen(SessionView& view, std::optional<PointRect> picture, float pixels_per_point, const PointRect& mapping) {
    if (!view.window_handle || !view.devices.attach_pen) return;
    std::optional<platform::PixelRect> pixels;
    if (picture) {
        pixels = platform::PixelRect{physical_pixels(picture->left, pixels_per_point),
                                     physical_pixels(picture->top, pixels_per_point),
                                     physical_pixels(picture->right, pixels_per_point),
                                     physical_pixels(picture->bottom, pixels_per_point)};
    }
    const auto inputs = view.devices.attach_pen(*view.window_handle, pixels);
    // An empty mapping would divide by zero; the fractions then stay 0.
    const bool mapped = mapping.width() > 0 && mapping.height() > 0;
    // Example: pen x 600 at 1.5 pixels per point is 400 points. With the mapping's left at 200 and
    // width 400, `fx` is 0.5. At zoom 2 and view x 0.25 the position is 0.5 * 0.5 + 0.25 = 0.5.
    const double s = 1.0 / view.view.zoom;
    for (const platform::PenInput& pen : inputs) {
        float fx = 0;
        float fy = 0;
        if (mapped) {
            fx = (static_cast<float>(pen.x) / pixels_per_point - mapping.left) / mapping.width();
            fy = (static_cast<float>(pen.y) / pixels_per_point - mapping.top) / mapping.height();
        }
        const PenState state{
            .x = fx * s + view.view.x,
            .y = fy * s + view.view.y,
            .pressure = pen.pressure,
            .tilt_x = pen.tilt_x,
            .tilt_y = pen.tilt_y,
            .twist = pen.rotation,
            .in_range = true,
            .contact = pen.contact,
            .eraser = pen.eraser,
            .barrel = pen.barrel,
        };
        // An inactive input ends the host's stroke: the pen left its range or the picture.
        sync_pen(view.input, pen.active ? std::optional<PenState>(state) : std::nullopt, *view.client_session);
    }
}

void draw_host_pointer(const SessionView& view, ImDrawList& painter, float x, float y, float picture_left,
                       float picture_right) {
    const CursorTexture* shape = current_shape(view);
    std::optional<float> scale;
    if (view.stream && view.stream->desktop_width > 0) {
        // A picture 960 wide of a desktop 1920 wide gives 0.5, which is raised to 0.75. Without a
        // stream or a desktop width there is no scale, and the dot is drawn.
        scale = std::max((picture_right - picture_left) / static_cast<float>(view.stream->desktop_width),
                         kSmallestPointerScale);
    }
    if (shape && scale) {
        // The hot spot is scaled with the shape, so that it stays exactly on x and y.
        const float left = x - static_cast<float>(shape->hot_x) * *scale;
        const float top = y - static_cast<float>(shape->hot_y) * *scale;
        painter.AddImage(shape->texture, ImVec2(left, top),
                         ImVec2(left + static_cast<float>(shape->width) * *scale,
                                top + static_cast<float>(shape->height) * *scale),
                         ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 255));
        return;
    }
    // A white dot inside a black ring, so that it shows on light and dark pictures alike.
    painter.AddCircleFilled(ImVec2(x, y), 3.0f, IM_COL32(255, 255, 255, 255));
    painter.AddCircle(ImVec2(x, y), 3.5f, IM_COL32(0, 0, 0, 255), 0, 1.0f);
}

}  // namespace corvane::client
