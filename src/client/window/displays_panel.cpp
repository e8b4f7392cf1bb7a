/*
 * Draws the sliding panel with the host's displays, scaled down from their desktop layout, and
 * runs the Ctrl+Alt switcher that opens it. Both work on shared state: `displays_open` is where
 * the panel should end up, `displays_openness` is how far it has slid, and `switcher_armed` with
 * `switcher.target` holds the choice that letting go will make. Drawing a frame first moves the
 * openness, then asks for previews, then draws the displays and last handles the drag handle. A
 * click on a display, a released hold and a step without a hold all end in `switch_to_display`,
 * which tells the host and updates the local list at once.
 */
#include "window/displays_panel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>

#include "corvane/base/log.hpp"
#include "corvane/client/display_switcher.hpp"
#include "window/input_routing.hpp"

namespace corvane::client {

namespace {

constexpr float kTrayPanelShareOfArea = 0.42f;
constexpr float kTrayPanelLeast = 150.0f;
constexpr float kTrayPanelMost = 300.0f;
// The openness moves this share of the way per second (at most all of it in one frame).
constexpr float kTrayOpeningRate = 12.0f;
// Caps the time one frame may count for, so after a long pause a frame moves at most 0.05 × 12 =
// 0.6 of the remaining way and the slide stays visible.
constexpr float kTrayLongestFrame = 0.05f;
// Each step covers a share of what remains, so the openness would never quite arrive; within this
// distance it is set to the target.
constexpr float kTraySettled = 0.004f;
constexpr float kTrayVisible = 0.01f;
constexpr float kTrayTitleTop = 14.0f;
constexpr float kTrayTitleSize = 15.0f;
constexpr float kTrayNameSize = 12.0f;
constexpr float kTrayMarkGrowth = 4.0f;
constexpr float kTrayHandleWidth = 110.0f;
constexpr float kTrayHandleHeight = 16.0f;
// Measured from the panel's lower edge to the handle's centre: with a height of 16 the handle
// spans 3 to 19 points below the edge.
constexpr float kTrayHandleBelow = 11.0f;
// Added on every side for the mouse, so the 110 × 16 handle can be grabbed in an area of 126 × 32.
constexpr float kTrayHandleMargin = 8.0f;

const ImU32 kTrayPanelFill = IM_COL32(20, 22, 27, 242);
const ImU32 kTrayTitleColour = IM_COL32(200, 200, 200, 255);
const ImU32 kTrayNoPreview = IM_COL32(48, 48, 48, 255);
const ImU32 kTrayMarkedFrame = IM_COL32(255, 255, 255, 255);
const ImU32 kTrayCurrentFrame = IM_COL32(86, 156, 255, 255);
const ImU32 kTrayHoveredFrame = IM_COL32(230, 230, 230, 255);
const ImU32 kTrayPlainFrame = IM_COL32(90, 90, 90, 255);

// Smallest and largest that a NaN never wins.
double tray_least(double a, double b) { return std::isnan(b) || b >= a ? a : b; }
double tray_most(double a, double b) { return std::isnan(b) || b <= a ? a : b; }

bool tray_has_display(const protocol::DisplayList& list, std::uint32_t id) {
    return std::ranges::any_of(list.displays, [id](const protocol::DisplayInfo& d) { return d.id == id; });
}

// An id that is not in the list gives an empty name, not an error.
std::string tray_display_name(const protocol::DisplayList& list, std::uint32_t id) {
    for (const auto& display : list.displays) {
        if (display.id == id) return display.name;
    }
    return {};
}

// The title says what letting go of the keys would do right now, so it follows `switcher.target`
// as the mark moves. Without an armed switcher it falls back to a plain heading.
std::string tray_title(const SessionView& view) {
    const SwitcherState& switcher = view.switcher;
    if (view.overlays.switcher_armed && switcher.target && view.displays) {
        const std::string name = tray_display_name(*view.displays, *switcher.target);
        if (*switcher.target != view.displays->current) return fmt::format("Let go of Ctrl+Alt to switch to {}", name);
        return fmt::format("Let go of Ctrl+Alt to stay on {}", name);
    }
    return view.displays && !view.displays->displays.empty() ? "Displays" : "Session";
}

// During a drag the openness follows the mouse directly; otherwise it eases towards
// `displays_open`. At 60 frames a second each frame covers 0.2 of the rest, so a full opening
// settles after about 25 frames.
void tray_follow_openness(SessionView& view, float panel_size, const PanelFrame& frame) {
    Overlays& o = view.overlays;
    if (o.displays_dragging) {
        const float offset = o.displays_drag_offset;
        // The offset becomes a share of the panel's height with its sign kept. In a panel 300
        // high, dragging up 90 from fully open gives -0.3, so the openness is 0.7. `tray_handle`
        // runs later in the frame, so this uses the offset collected up to the previous one.
        const float moved = std::min(std::fabs(offset) / panel_size, 1.0f) * (offset < 0 ? -1.0f : 1.0f);
        o.displays_openness = std::clamp(o.displays_drag_start + moved, 0.0f, 1.0f);
        return;
    }
    const float target = o.displays_open ? 1.0f : 0.0f;
    const float dt = std::clamp(ImGui::GetIO().DeltaTime, 0.0f, kTrayLongestFrame);
    o.displays_openness += std::min(dt * kTrayOpeningRate, 1.0f) * (target - o.displays_openness);
    // Asks for another frame while the panel is still moving; once it has settled no more are
    // asked for here.
    if (std::fabs(o.displays_openness - target) < kTraySettled) o.displays_openness = target;
    else frame.window.repainter()->request_repaint();
}

void tray_ask_for_previews(SessionView& view) {
    const Overlays& o = view.overlays;
    // `displays_open` counts as well as the openness, so previews are requested as soon as the
    // panel is told to open, before it has slid into sight.
    const bool wanted = (o.displays_openness > kTrayVisible || o.displays_open) && !view.minimized;
    // `previews_on` holds what the host was last told, so a request goes out on a change and not
    // on every frame.
    if (wanted == view.previews_on) return;
    view.previews_on = wanted;
    view.client_session->queue_control(
        protocol::DisplayPreviewRequest{.enabled = wanted, .max_width = kPreviewWidth, .interval_ms = std::nullopt});
}

// Draws the displays; the id of the one clicked, if any.
std::optional<std::uint32_t> draw_tray_displays(SessionView& view, const PointRect& area, float top, float panel_size,
                                           float panel_bottom, const PanelFrame& frame) {
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    const protocol::DisplayList list = *view.displays;
    const float left = area.left + kDisplaysMargin;
    const float layout_top = top + kDisplaysLayoutTop;
    // The layout is as high as the panel less 40 above for the title and 26 below. At the least
    // panel height of 150 that still leaves 84.
    const auto rects = layout_display_rects(list.displays, area.width() - 2 * kDisplaysMargin,
                                            panel_size - kDisplaysLayoutTop - kDisplaysLayoutBottom, kDisplaysGap);
    ImFont* font = frame.text.font_at(FontFamily::Proportional, kTrayNameSize);
    std::optional<std::uint32_t> clicked;
    for (const DisplayRect& rect : rects) {
        // The marked display grows by 4 on each side, which also enlarges the area that takes the
        // click.
        const bool marked = view.overlays.switcher_armed && view.switcher.target == rect.id;
        const float grow = marked ? kTrayMarkGrowth : 0.0f;
        const ImVec2 min(left + rect.x - grow, layout_top + rect.y - grow);
        const ImVec2 max(left + rect.x + rect.width + grow, layout_top + rect.y + rect.height + grow);
        if (max.y > panel_bottom) continue;
        // Every button has the same label, so the display's id is pushed to give ImGui a distinct
        // item for each one.
        ImGui::PushID(static_cast<int>(rect.id));
        ImGui::SetCursorScreenPos(min);
        // ImGui does not accept an invisible button of zero size, hence the least size of 1 by 1.
        if (ImGui::InvisibleButton(kDisplayItem, ImVec2(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f)))) {
            clicked = rect.id;
        }
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (const auto preview = view.preview_textures.find(rect.id); preview != view.preview_textures.end()) {
            draw.AddImageRounded(preview->second.texture, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 6.0f);
        } else {
            draw.AddRectFilled(min, max, kTrayNoPreview, 6.0f);
        }
        // One frame is drawn per display, and the order decides which: the switcher's mark wins
        // over the current display, and that wins over the hover.
        if (marked) draw.AddRect(min, max, kTrayMarkedFrame, 6.0f, 0, 3.0f);
        else if (rect.id == list.current) draw.AddRect(min, max, kTrayCurrentFrame, 6.0f, 0, 3.0f);
        else if (hovered) draw.AddRect(min, max, kTrayHoveredFrame, 6.0f, 0, 2.0f);
        else draw.AddRect(min, max, kTrayPlainFrame, 6.0f, 0, 1.0f);

        const std::string name = frame.text.shown(tray_display_name(list, rect.id));
        const ImVec2 extent = font->CalcTextSizeA(kTrayNameSize, FLT_MAX, 0.0f, name.c_str());
        // The name is left out rather than cut when it does not fit with its padding: a text 60
        // wide needs a display more than 76 wide.
        if (extent.x + 8.0f < (max.x - min.x) - 8.0f) {
            const ImVec2 back_min(min.x + 6.0f, max.y - 8.0f - extent.y);
            const ImVec2 back_max(back_min.x + extent.x + 8.0f, max.y - 4.0f);
            draw.AddRectFilled(back_min, back_max, IM_COL32(0, 0, 0, rect.id == list.current ? 200 : 150), 4.0f);
            draw.AddText(font, kTrayNameSize, ImVec2(back_min.x + 4.0f, back_min.y + 2.0f), IM_COL32_WHITE, name.c_str());
        }
    }
    return clicked;
}

// Handles the drag handle and the click that closes the panel. It runs after the panel is drawn
// and also while the panel is shut, so that a drag still marked as going on is ended then.
void tray_handle(SessionView& view, const PointRect& area, float panel_bottom) {
    Overlays& o = view.overlays;
    const float cx = (area.left + area.right) / 2.0f;
    const float cy = panel_bottom + kTrayHandleBelow;
    const ImVec2 min(cx - kTrayHandleWidth / 2.0f, cy - kTrayHandleHeight / 2.0f);
    const ImVec2 max(cx + kTrayHandleWidth / 2.0f, cy + kTrayHandleHeight / 2.0f);
    bool hovered = false;
    // Below this openness there is no button to report a release, so the drag is dropped in the
    // other branch instead.
    if (o.displays_openness >= kTrayVisible) {
        ImGui::SetCursorScreenPos(ImVec2(min.x - kTrayHandleMargin, min.y - kTrayHandleMargin));
        ImGui::InvisibleButton(kDisplaysHandle, ImVec2(kTrayHandleWidth + 2 * kTrayHandleMargin, kTrayHandleHeight + 2 * kTrayHandleMargin));
        hovered = ImGui::IsItemHovered();
        const bool active = ImGui::IsItemActive();
        // The drag starts from the openness at the press with an offset of zero, so grabbing the
        // handle in the middle of a slide does not make the panel jump.
        if (ImGui::IsItemActivated()) {
            o.displays_dragging = true;
            o.displays_drag_start = o.displays_openness;
            o.displays_drag_offset = 0.0f;
        } else if (o.displays_dragging && active) {
            o.displays_drag_offset += ImGui::GetIO().MouseDelta.y;
        }
        if (o.displays_dragging && !active) {
            o.displays_dragging = false;
            // A release after less movement than ImGui's drag threshold counts as a click and
            // flips the panel. The test is on the net offset, so dragging down and back up to the
            // start is a click too.
            if (std::fabs(o.displays_drag_offset) < ImGui::GetIO().MouseDragThreshold) {
                o.displays_open = !o.displays_open;  // a click
            } else {
                // The panel needs to move a third of its way to change state: an open one let go
                // at 0.6 closes, since that is not above 2/3, and one caught while closing and let
                // go at 0.4 opens.
                o.displays_open = o.displays_open ? o.displays_openness > 2.0f / 3.0f : o.displays_openness > 1.0f / 3.0f;
            }
        }
    } else if (o.displays_dragging) {
        o.displays_dragging = false;
    }
    const bool lit = hovered || o.displays_dragging;
    if (lit) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    if (o.displays_dragging || o.displays_openness > kTrayVisible) {
        ImDrawList& draw = *ImGui::GetWindowDrawList();
        draw.AddRectFilled(min, max, IM_COL32(20, 22, 27, lit ? 245 : 200), 8.0f);
        draw.AddRectFilled(ImVec2(cx - 22.0f, cy - 2.0f), ImVec2(cx + 22.0f, cy + 2.0f),
                           lit ? IM_COL32(86, 156, 255, 255) : IM_COL32(190, 190, 190, 255), 2.0f);
    }
    // A click well below the handle, not on the title bar, closes the panel.
    if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left) || !o.displays_open || o.displays_dragging) return;
    const ImVec2 at = ImGui::GetIO().MousePos;
    // The handle ends 19 below the panel and its margin adds 8, so clicks down to 27 below the
    // panel's edge leave it open.
    if (at.y <= max.y + kTrayHandleMargin) return;
    if (view.title_bar.bar && view.title_bar.bar->contains(at.x, at.y)) return;
    o.displays_open = false;
}

// Tests the HID keyboard usages the window has seen: left Ctrl (0xE0) and left Alt (0xE2) must be
// held, and left Shift, left GUI and right Alt must not.
bool window_holds_switcher(const InputState& input) {
    const auto& mods = input.window_modifiers;
    const auto has = [&mods](std::uint16_t usage) { return std::ranges::find(mods, usage) != mods.end(); };
    return has(0xE0) && has(0xE2) && !has(0xE1) && !has(0xE3) && !has(0xE6);
}

// The bits follow the HID modifier byte, where bit n stands for usage 0xE0 + n. Either Ctrl will
// do, so 0x05 and 0x14 both pass. AltGr, which Windows reports as left Ctrl with right Alt (0x41),
// does not.
bool hook_holds_switcher(std::uint8_t bits) {
    constexpr std::uint8_t kCtrl = 0x01 | 0x10;
    constexpr std::uint8_t kLeftAlt = 0x04;
    constexpr std::uint8_t kOthers = 0x02 | 0x20 | 0x08 | 0x80 | 0x40;  // Shift, GUI, the right Alt
    return (bits & kCtrl) && (bits & kLeftAlt) && !(bits & kOthers);
}

}  // namespace

// Fits the box around all displays into the area with a single scale, so their proportions and
// positions to each other stay. Two displays of 1920 × 1080 side by side in 768 × 232 with a gap
// of 10 get the scale 0.2 and a vertical offset of 8. The first lands at (5, 13) with 374 × 206
// and the second at x = 389, which leaves 10 between them.
std::vector<DisplayRect> layout_display_rects(std::span<const protocol::DisplayInfo> displays, float width, float height,
                                              float gap) {
    std::vector<const protocol::DisplayInfo*> shown;
    for (const auto& display : displays) {
        if (display.width > 0 && display.height > 0) shown.push_back(&display);
    }
    // Written as `!(width > 0)` so that a NaN is turned away too. Past this point there is at
    // least one display with an area, so the extents divided by below are not zero.
    if (shown.empty() || !(width > 0) || !(height > 0)) return {};
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const auto* d : shown) {
        min_x = tray_least(min_x, d->x);
        min_y = tray_least(min_y, d->y);
        max_x = tray_most(max_x, d->x + d->width);
        max_y = tray_most(max_y, d->y + d->height);
    }
    const double w = width;
    const double h = height;
    const double s = std::min(w / (max_x - min_x), h / (max_y - min_y));
    const double offset_x = (w - (max_x - min_x) * s) / 2.0;
    const double offset_y = (h - (max_y - min_y) * s) / 2.0;
    std::vector<DisplayRect> rects;
    for (const auto* d : shown) {
        // Half the gap comes off every side. The quarter limits keep small displays from
        // vanishing: one scaled to 8 high loses 2 at the top and bottom and keeps 4.
        const double j = std::min({static_cast<double>(gap) / 2.0, d->width * s / 4.0, d->height * s / 4.0});
        rects.push_back(DisplayRect{
            .id = d->id,
            .x = static_cast<float>((d->x - min_x) * s + offset_x + j),
            .y = static_cast<float>((d->y - min_y) * s + offset_y + j),
            .width = static_cast<float>(d->width * s - 2 * j),
            .height = static_cast<float>(d->height * s - 2 * j),
        });
    }
    return rects;
}

// An area 500 high gives a panel of 210; one of 300 would give 126 and is raised to 150, and one
// of 1000 would give 420 and is held at 300.
float displays_panel_size(float area_height) { return std::clamp(kTrayPanelShareOfArea * area_height, kTrayPanelLeast, kTrayPanelMost); }

void draw_displays_panel(SessionView& view, const PointRect& area, const PanelFrame& frame) {
    const float panel_size = displays_panel_size(area.height());
    tray_follow_openness(view, panel_size, frame);
    tray_ask_for_previews(view);
    const float panel_bottom = area.top + view.overlays.displays_openness * panel_size;
    if (view.overlays.displays_openness * panel_size > 0.5f) {
        ImDrawList& draw = *ImGui::GetWindowDrawList();
        draw.AddRectFilled(ImVec2(area.left, area.top), ImVec2(area.right, panel_bottom), kTrayPanelFill, 14.0f,
                           ImDrawFlags_RoundCornersBottom);
        // The content hangs from the panel's lower edge and slides with it. Half open at a height
        // of 300, `top` lies 150 above the area, and the clip rectangle hides what sticks out.
        const float top = panel_bottom - panel_size;
        draw.PushClipRect(ImVec2(area.left, area.top), ImVec2(area.right, panel_bottom), true);
        const std::string title = frame.text.shown(tray_title(view));
        draw.AddText(frame.text.font_at(FontFamily::Proportional, kTrayTitleSize), kTrayTitleSize,
                     ImVec2(area.left + kDisplaysMargin, top + kTrayTitleTop), kTrayTitleColour, title.c_str());
        std::optional<std::uint32_t> clicked;
        if (view.displays) clicked = draw_tray_displays(view, area, top, panel_size, panel_bottom, frame);
        draw.PopClipRect();
        if (clicked) {
            // Clicking the current display switches nothing, but still closes the panel.
            if (*clicked != view.displays->current && tray_has_display(*view.displays, *clicked)) {
                switch_to_display(view, *clicked);
            }
            view.overlays.displays_open = false;
        }
    }
    tray_handle(view, area, panel_bottom);
}

// Another key during the hold means a key combination, not a display choice, so the switcher is
// disarmed. The panel itself is closed by the next `run_display_switcher`, which reads
// `cancelled`.
void switcher_key_pressed(SessionView& view) {
    SwitcherState& switcher = view.switcher;
    if (switcher.held_since) {
        switcher.other_key_in_hold = true;
        if (view.overlays.switcher_armed) {
            view.overlays.switcher_armed = false;
            switcher.target.reset();
            switcher.cancelled = true;
        }
    }
    // Kept for a key that arrives together with the start of a hold; `run_display_switcher` takes
    // and clears it.
    switcher.other_key_now = true;
}

// Follows the hold from its start to its release by comparing `held` with `held_since`. A clean
// start arms the switcher, and a release while armed switches to the target.
void run_display_switcher(SessionView& view) {
    SwitcherState& switcher = view.switcher;
    Overlays& o = view.overlays;
    InputState& input = view.input;
    const auto& hook = view.keys.keyboard_hook;
    const bool hook_capturing = hook && hook->is_active() && view.keys.system_keys;
    // The window's own modifiers count only while the hook is not capturing; the hook's bits count
    // either way.
    const bool held = hook_holds_switcher(input.held_modifiers) || (!hook_capturing && window_holds_switcher(input));
    if (!view.displays || view.displays->displays.empty()) return;
    const bool now_key = std::exchange(switcher.other_key_now, false);
    const std::uint32_t current = view.displays->current;

    if (held && !switcher.held_since) {
        switcher.held_since = input_clock_ms(input);
        switcher.other_key_in_hold = now_key;
        // A hold that begins along with another key stays unarmed, so pressing such a combination
        // does not open the panel.
        if (!now_key) {
            o.switcher_armed = true;
            // The mark starts on the current display, so letting go without a step just closes the
            // panel.
            switcher.target = current;
            log::info(kWindowLog, "switcher: held open on display {}", current);
            o.displays_open = true;
            if (input.mouse_captured && input.captured_for_game) input.pending_capture = false;
        }
    } else if (held) {
        // `held_since` stays set after a cancel, so keeping the keys down does not start a new
        // hold here.
        if (std::exchange(switcher.cancelled, false)) o.displays_open = false;
    } else if (switcher.held_since) {
        // The hold's state is taken and cleared before anything acts on it, so the next hold
        // starts afresh.
        switcher.held_since.reset();
        const bool cancelled = std::exchange(switcher.cancelled, false);
        const bool armed = std::exchange(o.switcher_armed, false);
        const auto target = std::exchange(switcher.target, std::nullopt);
        if (armed) {
            const std::uint32_t chosen = target.value_or(current);
            log::info(kWindowLog, "switcher: let go on display {}", chosen);
            // The list may have changed during the hold, so the chosen display has to be in it
            // still.
            if (chosen != current && tray_has_display(*view.displays, chosen)) switch_to_display(view, chosen);
            o.displays_open = false;
        } else if (cancelled) {
            o.displays_open = false;
        }
    }
    // The panel was closed by other means while the keys are still held, so letting go must not
    // switch. After a click from display 1 to display 2, for instance, the mark may still be on 1,
    // and the release would go straight back.
    if (o.switcher_armed && !o.displays_open) {
        o.switcher_armed = false;
        switcher.target.reset();
        switcher.other_key_in_hold = true;
    }
}

// During a hold a step only moves the mark and the switch waits for the release; without a hold it
// switches at once. With no display to step to, the mark stays where it is.
void step_switcher(SessionView& view, std::int64_t step) {
    if (!view.displays) return;
    const protocol::DisplayList& list = *view.displays;
    SwitcherState& switcher = view.switcher;
    if (switcher.held_since) {
        const std::uint32_t from = switcher.target.value_or(list.current);
        switcher.target = step_display(list.displays, from, step).value_or(from);
        view.overlays.switcher_armed = true;
        // Has to be set along with `switcher_armed`, since `run_display_switcher` disarms a
        // switcher whose panel is closed.
        view.overlays.displays_open = true;
        return;
    }
    if (list.displays.size() < 2) return;
    if (const auto next = step_display(list.displays, list.current, step)) switch_to_display(view, *next);
}

// Starts the new display from a clean view: the zoomed view, the requested region and the pointer
// state belonged to the old one.
void switch_to_display(SessionView& view, std::uint32_t id) {
    view_reset(view.view);
    view.requested_region.reset();
    view.client_session->queue_control(protocol::SelectDisplay{id});
    // Set without waiting for the host, so that two quick steps move on by two displays instead of
    // asking for the same one twice.
    if (view.displays) view.displays->current = id;
    InputState& input = view.input;
    input.host_pointer_hidden = false;
    input.pointer_shown = true;
    input.games_timer_ms.reset();
    if (input.mouse_captured) input.pending_capture = false;
}

}  // namespace corvane::client
