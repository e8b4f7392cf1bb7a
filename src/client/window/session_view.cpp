/*
 * Shows one frame of a session: places and draws the picture, passes the frame's input on, then
 * draws the panels and texts over it. The picture's place and its visible part are worked out here
 * once and serve both ways of drawing, as a texture and through the HDR view. The same placement
 * goes into the geometry that the input handlers get, so a pointer position and the drawn picture
 * agree. Input is gated first, then handled in steps that share one outcome, whose shortcut
 * actions run after them. Panels come later, so they already show what a shortcut changed in the
 * same frame.
 */
#include "window/session_view.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

#include <imgui.h>

#include "window/pen_and_pointer.hpp"
#include "window/displays_panel.hpp"
#include "window/session_input.hpp"
#include "window/session_panels.hpp"
#include "window/session_toggles.hpp"
#include "window/session_upkeep.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

const ImU32 kWaitingColour = IM_COL32(160, 160, 160, 255);
constexpr float kWaitingSize = 18.0f;
constexpr float kNoticeSize = 14.0f;
constexpr float kNoticePadding = 12.0f;
constexpr float kStatsSize = 12.0f;
// How far clicks stay from a window's edges, which resize it.
constexpr float kEdgeInset = 6.0f;

float clamp_unit(double value) { return static_cast<float>(std::clamp(value, 0.0, 1.0)); }

void draw_centred_text(ImDrawList& draw, ImFont* font, float size, ImVec2 centre, ImU32 colour, const std::string& text) {
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
    draw.AddText(font, size, ImVec2(centre.x - extent.x / 2.0f, centre.y - extent.y / 2.0f), colour, text.c_str());
}

void draw_picture(const SessionView& view, ImDrawList& draw, const Area& area, const Area& picture,
                  const TextStyles& text) {
    // With Fill or Native the picture can be larger than its area. The clip keeps the surplus from
    // covering the title bar and whatever else lies around the area.
    draw.PushClipRect(ImVec2(area.left, area.top), ImVec2(area.right, area.bottom), true);
    if (view.hdr_picture) {
        // The HDR view under the window shows the picture here.
    } else if (view.video_texture) {
        const Area uv = visible_part(view.view, view.stream ? view.stream->region : std::nullopt);
        draw.AddImage(*view.video_texture, ImVec2(picture.left, picture.top), ImVec2(picture.right, picture.bottom),
                      ImVec2(uv.left, uv.top), ImVec2(uv.right, uv.bottom), IM_COL32(255, 255, 255, 255));
    } else {
        // A note from the decoder takes the place of the default text, so the user reads why no
        // picture comes.
        const std::string waiting = text.shown(view.decoder_note.value_or("Waiting for the first picture"));
        draw_centred_text(draw, text.font_at(FontFamily::Proportional, kWaitingSize), kWaitingSize,
                          ImVec2((area.left + area.right) / 2.0f, (area.top + area.bottom) / 2.0f), kWaitingColour,
                          waiting);
    }
    draw.PopClipRect();
}

// The HDR view draws the picture's visible part where the window shows the picture, clipped to
// the area, in the window's pixels; before the first picture it shows black.
void present_hdr_picture(SessionView& view, const Area& area, const Area& picture, float pixels_per_point) {
    if (!view.hdr_view) return;
    // The part of the picture inside the area. In Fill it is smaller than the picture, in Fit it
    // is the whole picture.
    const Area shown{std::max(picture.left, area.left), std::max(picture.top, area.top),
                     std::min(picture.right, area.right), std::min(picture.bottom, area.bottom)};
    // A source of one pixel stands while there is no picture or nothing of it shows, so the HDR
    // view is still called with a rectangle that isn't empty.
    platform::PixelRect source{0, 0, 1, 1};
    if (view.picture_width > 0 && view.picture_height > 0 && picture.width() > 0 && picture.height() > 0 &&
        shown.width() > 0 && shown.height() > 0) {
        const Area uv = visible_part(view.view, view.stream ? view.stream->region : std::nullopt);
        const double w = static_cast<double>(view.picture_width);
        const double h = static_cast<double>(view.picture_height);
        // Turns a window position into a column of the picture: first the share of the placed
        // picture, then that share of the visible part. With the picture from 0 to 1000 points, a
        // visible part from 0.25 to 0.75 and 1920 columns, x = 500 gives 0.5 and so column 960.
        const auto across = [&](float x) {
            return (uv.left + (x - picture.left) / picture.width() * (uv.right - uv.left)) * w;
        };
        const auto down = [&](float y) {
            return (uv.top + (y - picture.top) / picture.height() * (uv.bottom - uv.top)) * h;
        };
        const auto pixel = [](double value, double most) {
            return static_cast<std::int32_t>(std::clamp(std::round(value), 0.0, most));
        };
        // Left and top stop one pixel short of the picture's end, right and bottom at the end
        // itself. In a picture 1920 wide, a left edge that rounds to 1920 becomes 1919, which
        // leaves room for one column.
        source = {pixel(across(shown.left), w - 1), pixel(down(shown.top), h - 1), pixel(across(shown.right), w),
                  pixel(down(shown.bottom), h)};
        // At high zoom both edges can round to the same pixel; the rectangle then grows to one
        // pixel instead of being empty.
        source.right = std::max(source.right, source.left + 1);
        source.bottom = std::max(source.bottom, source.top + 1);
    }
    platform::PixelRect destination{
        physical_pixels(shown.left, pixels_per_point), physical_pixels(shown.top, pixels_per_point),
        physical_pixels(shown.right, pixels_per_point), physical_pixels(shown.bottom, pixels_per_point)};
    destination.right = std::max(destination.right, destination.left + 1);
    destination.bottom = std::max(destination.bottom, destination.top + 1);
    if (auto presented = present_hdr_frame(*view.hdr_view, source, destination); !presented) {
        // A failed frame isn't tried again here; the view goes back to the tone-mapped picture.
        drop_hdr_view(view, presented.error());
    }
}

// The displays panel counts as up while it is still sliding shut, not just while it is marked
// open, so input stays gated until it has nearly gone. Statistics and notices don't count.
bool overlay_is_up(const Overlays& overlays) {
    return overlays.displays_openness > 0.01f || overlays.displays_dragging || overlays.displays_open ||
           overlays.menu_open || overlays.quality_open || overlays.windows_open;
}

bool escape_pressed(const platform::FrameInput& input) {
    return std::ranges::any_of(input.events, [](const platform::InputEvent& event) {
        const auto* key = std::get_if<platform::input::Key>(&event);
        return key && key->key == platform::KeyName::Escape && key->pressed;
    });
}

// The modifiers as the frame's first key or click came, else as they are now.
platform::Modifiers opening_modifiers(const platform::FrameInput& input) {
    // Modifiers may change again before the frame ends. Taking them from the first key or click
    // means a shortcut pressed and let go within one frame is still seen with its modifiers.
    for (const platform::InputEvent& event : input.events) {
        if (const auto* key = std::get_if<platform::input::Key>(&event)) return key->modifiers;
        if (const auto* button = std::get_if<platform::input::Button>(&event)) return button->modifiers;
    }
    return input.modifiers;
}

// Runs one shortcut. It only ever sets `disconnect`, so a later action of the same frame can't
// take back the wish to end the session.
void carry_out(SessionView& view, ShortcutAction action, const SessionFrame& frame, platform::WindowHost& window,
               bool& disconnect) {
    Overlays& overlays = view.overlays;
    switch (action) {
        case ShortcutAction::ToggleFullScreen: window.set_full_screen(!frame.full_screen); break;
        case ShortcutAction::ToggleMouseCapture:
            // Held-back input may only let the mouse go.
            set_mouse_capture(view, window, view.input.input_suspended ? false : !view.input.mouse_captured);
            break;
        case ShortcutAction::ToggleSystemShortcuts: set_system_keys(view, !view.keys.system_keys); break;
        case ShortcutAction::ToggleDisplays: overlays.displays_open = !overlays.displays_open; break;
        case ShortcutAction::ToggleStatistics: overlays.stats_shown = !overlays.stats_shown; break;
        case ShortcutAction::Disconnect: disconnect = true; break;
        case ShortcutAction::PutAway: view.close_mark = true; break;
        case ShortcutAction::ToggleWindowsList:
            // Closing the list works at any time, opening it only when the host offers one.
            if (overlays.windows_open) {
                overlays.windows_open = false;
            } else if (host_offers(view, "windowList")) {
                // The list of an earlier opening goes before the host is asked again, so old
                // windows aren't shown as current.
                view.windows.reset();
                overlays.windows_open = true;
                view.client_session->queue_control(protocol::ListWindows{});
            }
            break;
        case ShortcutAction::NextDisplay: step_switcher(view, 1); break;
        case ShortcutAction::PreviousDisplay: step_switcher(view, -1); break;
    }
}

void draw_stats(const SessionView& view, ImDrawList& draw, const Area& area, const TextStyles& text) {
    if (!view.overlays.stats_shown || view.stats_text.empty()) return;
    ImFont* font = text.font_at(FontFamily::Monospace, kStatsSize);
    const std::string stats = text.shown(view.stats_text);
    const ImVec2 extent = font->CalcTextSizeA(kStatsSize, FLT_MAX, 0.0f, stats.c_str());
    // Anchored at the bottom left: more lines make the box grow upwards. The box reaches 6 points
    // beyond the text, which leaves 4 points to the area's edges.
    const ImVec2 place(area.left + 10.0f, area.bottom - 10.0f - extent.y);
    draw.AddRectFilled(ImVec2(place.x - 6.0f, place.y - 6.0f), ImVec2(place.x + extent.x + 6.0f, place.y + extent.y + 6.0f),
                       IM_COL32(0, 0, 0, 170), 6.0f);
    draw.AddText(font, kStatsSize, place, IM_COL32(255, 255, 255, 255), stats.c_str());
}

void draw_notice(SessionView& view, ImDrawList& draw, const Area& area, const TextStyles& text, bool full_screen) {
    // A notice's time runs on while the window is full screen; it shows only outside it.
    if (full_screen) return;
    const auto notice = shown_notice(view, std::chrono::steady_clock::now());
    if (!notice) return;
    const std::string shown = text.shown(*notice);
    ImFont* font = text.font_at(FontFamily::Proportional, kNoticeSize);
    // A long notice takes more lines, its box inside the area with a margin as wide as its own.
    const float wrap = std::max(area.width() - 4.0f * kNoticePadding, 1.0f);
    const char* begin = shown.c_str();
    const char* end = begin + shown.size();
    // Measured with the same wrap width that the drawing below uses, or the box wouldn't fit the
    // lines. In an area 400 points wide the text wraps at 352, so the box is at most 376 wide and
    // leaves 12 on either side.
    const ImVec2 extent = font->CalcTextSizeA(kNoticeSize, FLT_MAX, wrap, begin, end);
    const float left = (area.left + area.right) / 2.0f - extent.x / 2.0f;
    const float top = area.bottom - 28.0f - extent.y;
    draw.AddRectFilled(ImVec2(left - kNoticePadding, top - 7.0f), ImVec2(left + extent.x + kNoticePadding, top + extent.y + 7.0f),
                       IM_COL32(0, 0, 0, 190), 8.0f);
    draw.AddText(font, kNoticeSize, ImVec2(left, top), IM_COL32(255, 255, 255, 255), begin, end, wrap);
}

}  // namespace

Area place_picture(const Area& area, std::uint64_t picture_width, std::uint64_t picture_height, Scale scale,
                   float pixels_per_point) {
    const float w = area.width();
    const float h = area.height();
    // Written as a negated comparison so that a size that is not a number also ends here, before
    // it reaches the divisions.
    if (picture_width == 0 || picture_height == 0 || !(w > 0) || !(h > 0)) return area;
    const float pw = static_cast<float>(picture_width);
    const float ph = static_cast<float>(picture_height);
    float s = 1.0f;
    switch (scale) {
        // For 1920 × 1080 in an area of 1200 × 800 the ratios are 0.625 and about 0.741. Fit takes
        // the smaller, giving 1200 × 675 with 62.5 points free above and below; Fill takes the
        // larger, giving about 1422 × 800 with some 111 points cut off at each side.
        case Scale::Fit: s = std::min(w / pw, h / ph); break;
        case Scale::Fill: s = std::max(w / pw, h / ph); break;
        // One picture pixel to one screen pixel: at 2 pixels per point, 1920 pixels take 960
        // points. The lower bound keeps a scale of zero from dividing.
        case Scale::Native: s = 1.0f / std::max(pixels_per_point, 0.01f); break;
    }
    const float width = pw * s;
    const float height = ph * s;
    // Negative offsets are normal when the picture is larger than the area; the clipping cuts them
    // off.
    const float left = area.left + (w - width) / 2.0f;
    const float top = area.top + (h - height) / 2.0f;
    return Area{left, top, left + width, top + height};
}

Area visible_part(const ZoomView& view, const std::optional<protocol::Region>& region) {
    const protocol::Region r = region.value_or(protocol::Region{0.0, 0.0, 1.0, 1.0});
    // The view is `1 / zoom` of the display wide and high, and the region rescales it. At zoom 4
    // with x = 0.5, a region from 0.25 with width 0.5 gives 0.5 to 1.0; without a region it is 0.5
    // to 0.75. Zoom and the region's sides are divisors and must not be zero. What lies outside
    // the region is cut off by the clamp.
    const double visible = 1.0 / view.zoom;
    const double left = (view.x - r.x) / r.width;
    const double top = (view.y - r.y) / r.height;
    return Area{clamp_unit(left), clamp_unit(top), clamp_unit(left + visible / r.width),
                clamp_unit(top + visible / r.height)};
}

std::vector<std::pair<float, float>> arc_points(float x, float y, int first, int last) {
    constexpr float kPi = 3.1415927f;
    std::vector<std::pair<float, float>> points;
    for (int i = first; i <= last; ++i) {
        // Step 0 is the left end at (x - 6, y - 1), step 6 the lowest point at (x, y + 4.5), step
        // 12 the right end at (x + 6, y - 1).
        const float angle = static_cast<float>(i) * kPi / 12.0f;
        points.emplace_back(x - 6.0f * std::cos(angle), y + 5.5f * std::sin(angle) - 1.0f);
    }
    return points;
}

bool show_session_view(SessionView& view, const SessionFrame& frame, const platform::FrameInput& input,
                       platform::WindowHost& window, const TextStyles& text) {
    auto& draw = *ImGui::GetWindowDrawList();
    bool disconnect = false;
    view.title_bar = frame.layout;
    const Area area = frame.layout.picture.value_or(frame.panel);
    const Area picture =
        place_picture(area, view.picture_width, view.picture_height, view.choices.scale, frame.pixels_per_point);
    draw_picture(view, draw, area, picture, text);
    present_hdr_picture(view, area, picture, frame.pixels_per_point);

    // Taken before Escape closes anything, so the Escape that closes a panel is still gated as
    // input for that panel.
    const bool overlay_up = overlay_is_up(view.overlays);
    gate_input(view, window, frame.focused, overlay_up);
    if (overlay_up && escape_pressed(input)) {
        view.overlays.displays_open = false;
        view.overlays.quality_open = false;
        view.overlays.windows_open = false;
    }

    const float panel_size = displays_panel_size(area.height());
    // A full-screen or maximised window isn't resized from its edges, so input there reaches right
    // to the edge.
    const float inset = frame.full_screen || frame.maximised ? 0.0f : kEdgeInset;
    // Below a window's title bar the area's top is no edge of the window.
    const float top_inset = area.top > frame.panel.top ? 0.0f : inset;
    // The lower end of the displays panel follows its sliding: at an openness of 0.5 and a size of
    // 200 it lies 100 points below the area's top.
    const ViewGeometry geometry{
        .area = area,
        .picture = picture,
        .input = Area{area.left + inset, area.top + top_inset, area.right - inset, area.bottom - inset},
        .panel_bottom = area.top + view.overlays.displays_openness * panel_size,
        .pixels_per_point = frame.pixels_per_point,
    };
    // Collects what the input steps below find. Modifiers are brought in line before the frame's
    // events are handled, since those events are read against them.
    FrameInputOutcome outcome;
    drain_hook_keys(view, outcome);
    sync_window_modifiers(view, opening_modifiers(input), outcome);
    handle_frame_events(view, geometry, input, outcome);
    apply_wheel_zoom(view, geometry, input, outcome);
    set_pen_area(view, geometry);
    run_display_switcher(view);
    games_rule(view, outcome);
    recentre_captured_pointer(view, window, geometry, input, outcome);
    // Shortcuts wait until all the frame's input has been handled, then run in the order they were
    // gathered.
    for (const ShortcutAction action : outcome.actions) carry_out(view, action, frame, window, disconnect);
    // Asked anew, because Escape or a shortcut may have opened or closed a panel since the first
    // answer.
    show_host_pointer(view, window, draw, geometry, input, overlay_is_up(view.overlays));

    const PanelFrame panels{
        .input = input, .window = window, .text = text, .full_screen = frame.full_screen, .maximised = frame.maximised};
    if (frame.layout.bar && draw_title_bar(view, *frame.layout.bar, panels)) disconnect = true;
    draw_displays_panel(view, area, panels);
    if (view.overlays.quality_open) draw_quality_window(view, area, panels);
    if (view.overlays.windows_open) draw_windows_list_window(view, area, panels);
    // Called in every frame, also with the quality window closed. It comes after the drawing, so a
    // window closed in this frame already counts as closed.
    apply_quality(view, !view.overlays.quality_open, std::chrono::steady_clock::now());

    draw_stats(view, draw, area, text);
    draw_notice(view, draw, area, text, frame.full_screen);
    return disconnect;
}

}  // namespace corvane::client
