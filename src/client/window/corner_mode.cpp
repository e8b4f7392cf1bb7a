/*
 * Shrinks a session's window into a small topmost one in a monitor's corner and brings it back.
 * put_away_window quiets the session and fills app.put_away with a request; corner_frame then runs
 * each frame, first waiting in apply_request for full screen to end, later following the pointer,
 * flying, checking monitors and drawing. A drag hands its samples to fling, which sets the flight
 * that fly steps through; a monitor change sets one too. take_up_window empties app.put_away,
 * which corner_frame reads unchecked, so that frame may run only while it holds a value.
 */
#include "window/corner_mode.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "corvane/base/log.hpp"
#include "corvane/client/display_switcher.hpp"
#include "corvane/client/platform_error.hpp"
#include "window/event_pump.hpp"
#include "window/host_messages.hpp"
#include "window/input_routing.hpp"
#include "window/pen_and_pointer.hpp"
#include "window/session_input.hpp"
#include "window/session_toggles.hpp"

namespace corvane::client {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A waiting request is applied once the window had time to leave full screen.
constexpr milliseconds kApplyWait{120};
// Upper bound on the wait: a window that still reports full screen after this long is treated as
// ready anyway.
constexpr milliseconds kApplyWaitFullScreen{2000};
constexpr milliseconds kMonitorCheck{1000};
constexpr milliseconds kRequestRepaint{16};
constexpr milliseconds kNoHandleRepaint{50};
constexpr milliseconds kCornerRepaint{1000};
// Below this many points a press is a click, not a drag (times pixels per point).
constexpr double kDragThreshold = 5.0;
// Drag samples older than this many seconds are dropped, so the speed of a fling reflects only the
// end of the movement.
constexpr double kSampleWindow = 0.1;
// A sample older than this at the release means the pointer rested: no fling.
constexpr double kRestedAfter = 0.05;
// Samples spanning less than this many seconds give no velocity, because dividing by a tiny span
// would turn a small move into a huge speed.
constexpr double kShortestSpan = 0.01;
// Seconds of travel at the release speed that are added to the window's centre: 1000 pixels a
// second to the right shifts the landing point by 350 pixels.
constexpr double kFlingProjection = 0.35;
constexpr double kFlightSeconds = 0.3;
constexpr double kSmallestAspect = 0.1;
// The close button's zone, points from the window's top left corner.
constexpr float kCloseZoneFrom = 6.0f;
constexpr float kCloseZoneTo = 28.0f;
constexpr float kCloseRadius = 10.0f;
constexpr float kCrossHalf = 4.0f;
constexpr float kCrossWidth = 1.6f;
constexpr float kLabelStrip = 26.0f;
constexpr float kCornerTextSize = 14.0f;
constexpr float kLabelTextSize = 13.0f;
// The smallest window and the window's usual smallest once taken up, points.
constexpr float kTakenUpMinWidth = 480.0f;
constexpr float kTakenUpMinHeight = 320.0f;
constexpr const char* kCornerPanel = "##put-away";

// Clamped at zero, so a start that lies after the end counts as no time passed instead of a
// negative span.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::max(0.0, duration<double>(to - from).count());
}

// The system's monitors and placement once the window's handle is known, unless a test set them.
CornerDesktop& corner_desktop(App& app) {
    CornerDesktop& desktop = app.corner_desktop;
    // Nothing is opened before the handle exists, so monitors and placement can still be null for
    // the callers. The helpers below turn that into an empty list, no rectangle or no move.
    if (desktop.system_opened || !app.window_handle) return desktop;
    desktop.system_opened = true;
    if (!desktop.monitors) desktop.monitors = platform::system_monitor_info();
    if (!desktop.placement) desktop.placement = platform::system_window_placement(*app.window_handle);
    return desktop;
}

std::vector<platform::MonitorInfo> list_window_monitors(App& app) {
    auto& desktop = corner_desktop(app);
    return desktop.monitors ? desktop.monitors->list_monitors() : std::vector<platform::MonitorInfo>{};
}

std::optional<platform::ScreenArea> current_window_rect(App& app) {
    auto& desktop = corner_desktop(app);
    return desktop.placement ? desktop.placement->window_rect() : std::nullopt;
}

void place_window_topmost(App& app, const platform::ScreenArea& rect) {
    auto& desktop = corner_desktop(app);
    if (desktop.placement) desktop.placement->place_topmost(rect);
}

std::array<double, 2> centre_of(const platform::ScreenArea& rect) {
    return {rect.x + rect.width / 2.0, rect.y + rect.height / 2.0};
}

// Infinity would pass the comparison alone, so finiteness is checked as well. An aspect of exactly
// 0.1 already falls back.
double usable_aspect(double aspect) { return std::isfinite(aspect) && aspect > kSmallestAspect ? aspect : kDefaultCornerAspect; }

// The picture's aspect as the session shows it: the current display's, else the whole picture
// unless zoomed, else 16/9.
double session_aspect(const SessionView& view) {
    if (view.displays) {
        for (const auto& display : view.displays->displays) {
            if (display.id == view.displays->current && display.width > 0 && display.height > 0) {
                return display.width / display.height;
            }
        }
    }
    if (view.view.zoom > ZoomConstants::kZoomedThreshold) return kDefaultCornerAspect;
    if (view.picture_width > 0 && view.picture_height > 0) {
        return static_cast<double>(view.picture_width) / static_cast<double>(view.picture_height);
    }
    return kDefaultCornerAspect;
}

std::string session_label(App& app, const SessionView& view) {
    // An ended session gets an empty label even if its welcome is still there. Before the welcome
    // has come, the name is taken from the current host entry.
    if (view.ended) return {};
    if (view.welcome) return view.welcome->host_name;
    if (const HostEntry* entry = current_host(app)) return std::string(display_name(*entry));
    return {};
}

// Each component is rounded to whole pixels. With e = 0.875, an x going from 100 to 200 becomes
// 187.5 and is rounded to 188.
platform::ScreenArea interpolate(const platform::ScreenArea& from, const platform::ScreenArea& to, double e) {
    const auto step = [e](double a, double b) { return std::round(a + (b - a) * e); };
    return {step(from.x, to.x), step(from.y, to.y), step(from.width, to.width), step(from.height, to.height)};
}

bool primary_event(const platform::FrameInput& input, bool pressed) {
    return std::ranges::any_of(input.events, [pressed](const platform::InputEvent& event) {
        const auto* button = std::get_if<platform::input::Button>(&event);
        return button && button->button == platform::PointerButton::Primary && button->pressed == pressed;
    });
}

// The result points into input.events, so it is valid only as long as that frame's input. With
// several presses in one frame the first one counts.
const platform::input::Button* primary_press(const platform::FrameInput& input) {
    for (const auto& event : input.events) {
        const auto* button = std::get_if<platform::input::Button>(&event);
        if (button && button->button == platform::PointerButton::Primary && button->pressed) return button;
    }
    return nullptr;
}

// Both edges are inclusive. The zone is a square of 22 points around (17, 17), so it reaches one
// point beyond the drawn circle of radius 10 and also takes in the corners around it.
bool in_close_zone(const std::optional<std::array<float, 2>>& pointer) {
    if (!pointer) return false;
    const auto [x, y] = *pointer;
    return x >= kCloseZoneFrom && x <= kCloseZoneTo && y >= kCloseZoneFrom && y <= kCloseZoneTo;
}

// Pushes one colour and three style variables that end_corner_panel pops again, so the two must be
// called as a pair or ImGui's stacks go out of balance. Without padding, rounding and border the
// drawing reaches the window's edges.
void begin_corner_panel(ImU32 fill) {
    const auto size = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::Begin(kCornerPanel, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
}

void end_corner_panel() {
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

void draw_waiting_panel() {
    begin_corner_panel(IM_COL32(0, 0, 0, 255));
    end_corner_panel();
}

void draw_corner_window(const PutAwayState& state, const TextStyles& text, const platform::FrameInput& input) {
    begin_corner_panel(IM_COL32(24, 24, 24, 255));
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    const auto size = ImGui::GetIO().DisplaySize;
    const ImVec2 top_left(0, 0);
    const ImVec2 bottom_right(size.x, size.y);
    const ImVec2 centre(size.x / 2.0f, size.y / 2.0f);
    ImFont* body = text.font_at(FontFamily::Proportional, kCornerTextSize);
    if (!state.picture) {
        const char* put_away = "Put away";
        const ImVec2 extent = body->CalcTextSizeA(kCornerTextSize, FLT_MAX, 0.0f, put_away);
        draw.AddText(body, kCornerTextSize, ImVec2(centre.x - extent.x / 2.0f, centre.y - 12.0f - extent.y / 2.0f),
                     IM_COL32(150, 150, 150, 255), put_away);
    } else {
        draw.AddImage(*state.picture, top_left, bottom_right);
    }
    if (!state.status_text.empty()) {
        draw.AddRectFilled(top_left, bottom_right, IM_COL32(0, 0, 0, 165));
        // Leaves 20 points free on each side. The floor of 1 matters because ImGui takes a wrap
        // width of 0 as no wrapping at all.
        const float wrap = std::max(size.x - 40.0f, 1.0f);
        const std::string status = text.shown(state.status_text);
        const char* begin = status.c_str();
        const char* end = begin + status.size();
        const ImVec2 extent = body->CalcTextSizeA(kCornerTextSize, FLT_MAX, wrap, begin, end);
        draw.AddText(body, kCornerTextSize, ImVec2(centre.x - extent.x / 2.0f, centre.y - 10.0f - extent.y / 2.0f),
                     IM_COL32(255, 255, 255, 255), begin, end, wrap);
    }
    draw.AddRectFilled(ImVec2(0, size.y - kLabelStrip), bottom_right, IM_COL32(0, 0, 0, 150));
    ImFont* small = text.font_at(FontFamily::Proportional, kLabelTextSize);
    // Centres the line in the strip: its top lies 13 + 6.5 = 19.5 points above the window's
    // bottom.
    const float label_top = size.y - kLabelStrip / 2.0f - kLabelTextSize / 2.0f;
    // A long host name is cut off 10 points before the right edge. The floor of 0 keeps the clip
    // rectangle from having a negative right edge in a very narrow window.
    draw.PushClipRect(ImVec2(0, size.y - kLabelStrip), ImVec2(std::max(size.x - 10.0f, 0.0f), size.y), true);
    draw.AddText(small, kLabelTextSize, ImVec2(10.0f, label_top), IM_COL32(255, 255, 255, 255),
                 text.shown(state.host_label).c_str());
    draw.PopClipRect();
    draw.AddRect(top_left, bottom_right, IM_COL32(70, 70, 70, 255), 0.0f, 0, 1.0f);
    // This decides only whether the button is drawn. Whether a press hits it is judged in
    // follow_corner_pointer from the same zone.
    if (input.pointer || !state.status_text.empty()) {
        const float middle = (kCloseZoneFrom + kCloseZoneTo) / 2.0f;
        const ImVec2 button(middle, middle);
        draw.AddCircleFilled(button, kCloseRadius,
                             in_close_zone(input.pointer) ? IM_COL32(196, 43, 28, 255) : IM_COL32(0, 0, 0, 190));
        const ImU32 white = IM_COL32(255, 255, 255, 255);
        draw.AddLine(ImVec2(button.x - kCrossHalf, button.y - kCrossHalf),
                     ImVec2(button.x + kCrossHalf, button.y + kCrossHalf), white, kCrossWidth);
        draw.AddLine(ImVec2(button.x + kCrossHalf, button.y - kCrossHalf),
                     ImVec2(button.x - kCrossHalf, button.y + kCrossHalf), white, kCrossWidth);
    }
    end_corner_panel();
}

// The waiting request: applied once the window had time to leave full screen.
void apply_request(App& app, platform::WindowHost& host) {
    PutAwayState& state = *app.put_away;
    const auto waited = window_now(app) - *state.requested_at;
    // A window out of full screen is due after 120 ms, any window after 2000 ms. At 500 ms, one
    // that still reports full screen goes on waiting.
    const bool due = (!host.state().full_screen && waited >= kApplyWait) || waited >= kApplyWaitFullScreen;
    draw_waiting_panel();
    if (!due) {
        host.repainter()->request_repaint_after(kRequestRepaint);
        return;
    }
    const auto rect = corner_placement(app, state.aspect);
    if (!rect) return;
    auto& desktop = corner_desktop(app);
    // The old placement must be saved before make_corner_window changes it. When it cannot be
    // saved the window stays as it is and applied stays false, so take_up_window has nothing to
    // restore.
    if (auto saved = desktop.placement ? desktop.placement->save_placement() : std::nullopt) {
        desktop.placement->make_corner_window(*rect);
        state.saved_placement = std::move(saved);
        state.applied = true;
    }
    // With the request cleared, corner_frame goes past the waiting step from the next frame on.
    state.requested_at.reset();
    host.repainter()->request_repaint();
}

// Where a flung window lands: the corner of the monitor under its projected centre.
void fling(App& app, const CornerDrag& drag, double now) {
    PutAwayState& state = *app.put_away;
    std::array<double, 2> velocity{0, 0};
    // The velocity is taken between the oldest and newest kept samples, in pixels a second: 100
    // pixels in 0.08 s give 1250. With fewer than two samples, too short a span or a rested
    // pointer it stays zero, and the window goes to the corner nearest to where it was let go.
    if (drag.samples.size() >= 2) {
        const auto& oldest = drag.samples.front();
        const auto& newest = drag.samples.back();
        const double span = newest.at - oldest.at;
        if (span > kShortestSpan && now - newest.at < kRestedAfter) {
            velocity = {(newest.x - oldest.x) / span, (newest.y - oldest.y) / span};
        }
    }
    // The last position the drag asked for comes first; the window's current rectangle stands in
    // when the drag placed nothing.
    const auto from = drag.placed ? drag.placed : current_window_rect(app);
    const auto monitors = list_window_monitors(app);
    if (!from) return;
    const auto centre = centre_of(*from);
    // A centre at x 800 moving at 1250 pixels a second lands at 800 + 437.5 = 1237.5. On a work
    // area from 0 to 1920 that is past the middle at 960, so the window goes to the right although
    // it was let go on the left. The landing point also picks the monitor, so a fling can cross to
    // another one.
    const std::array<double, 2> landing{centre[0] + velocity[0] * kFlingProjection,
                                        centre[1] + velocity[1] * kFlingProjection};
    const auto index = monitor_at(monitors, landing);
    if (!index) return;
    const platform::MonitorInfo& monitor = monitors[*index];
    const auto target = corner_rect_toward(monitor, state.aspect, landing);
    log::info(kWindowLog, "put away: let go at {:.0f},{:.0f} at {:.0f},{:.0f} a second: to {:.0f},{:.0f} on {}", from->x,
              from->y, velocity[0], velocity[1], target.x, target.y, monitor.name);
    state.flight = CornerFlight{.from = *from, .to = target, .started = window_now(app)};
    // Stored when the flight starts, so the new corner is remembered even if a press stops the
    // window on its way.
    remember_corner(app, monitor, target);
}

enum class CornerClick { None, Close, Window };

// The press, the drag and the release of this frame; a click is carried out by the caller.
CornerClick follow_corner_pointer(App& app, platform::WindowFrame& frame, double now) {
    PutAwayState& state = *app.put_away;
    auto& desktop = corner_desktop(app);
    platform::WindowHost& host = frame.host;
    if (const auto* press = primary_press(frame.input); press && !state.drag) {
        // A press catches a window in flight. If the flight stayed, fly would go on placing the
        // window against the drag.
        state.flight.reset();
        // The drag is measured from where the press was, not from where the pointer is by the
        // time a busy window sees it: the way it went meanwhile is part of the drag.
        const auto rect = current_window_rect(app);
        const double scale = host.state().pixels_per_point;
        // The press is in points from the window's top left, so it is scaled to pixels before the
        // window's position is added: a window at x 1580 pressed at 100 points with scale 1.5
        // gives 1730. Without a rectangle the cursor's present position is used.
        const auto cursor = rect ? std::optional(std::array<double, 2>{rect->x + press->x * scale, rect->y + press->y * scale})
                           : desktop.monitors ? desktop.monitors->cursor_position()
                                              : std::nullopt;
        state.drag = CornerDrag{
            .cursor_at_press = cursor.value_or(std::array<double, 2>{0, 0}),
            .rect_at_press = rect.value_or(platform::ScreenArea{}),
            .samples = {},
            .moving = false,
            .on_close = in_close_zone(frame.input.pointer),
        };
    }
    if (!state.drag) return CornerClick::None;
    CornerDrag& drag = *state.drag;
    // Movement is measured with the cursor's screen position, because coordinates relative to the
    // window would shift along with the window being dragged.
    if (const auto cursor = desktop.monitors ? desktop.monitors->cursor_position() : std::nullopt) {
        const double dx = (*cursor)[0] - drag.cursor_at_press[0];
        const double dy = (*cursor)[1] - drag.cursor_at_press[1];
        // Once set, moving stays set, so a drag that returns to its start does not become a click.
        // At scale 1.5 the limit is 7.5 pixels.
        if (!drag.moving && std::hypot(dx, dy) > kDragThreshold * host.state().pixels_per_point) drag.moving = true;
        if (drag.moving) {
            // Each position is the rectangle at the press plus the whole distance since then, so
            // rounding errors do not add up over the frames.
            platform::ScreenArea moved = drag.rect_at_press;
            moved.x = std::round(moved.x + dx);
            moved.y = std::round(moved.y + dy);
            place_window_topmost(app, moved);
            drag.placed = moved;
        }
        // A resting pointer adds no sample, so the age of the newest one tells fling how long the
        // pointer has been still.
        if (drag.samples.empty() || drag.samples.back().x != (*cursor)[0] || drag.samples.back().y != (*cursor)[1]) {
            drag.samples.push_back({(*cursor)[0], (*cursor)[1], now});
        }
        while (!drag.samples.empty() && now - drag.samples.front().at > kSampleWindow) drag.samples.pop_front();
    }
    // The state of the buttons is asked as well, so the drag also ends when no release event
    // reached this window. Without monitors there is no state to ask and the drag ends in the
    // frame it began.
    const bool released =
        primary_event(frame.input, false) || !desktop.monitors || desktop.monitors->pointer_buttons_up();
    if (!released) {
        host.repainter()->request_repaint();
        return CornerClick::None;
    }
    // Moved out before the reset, because drag refers into state.drag and would dangle afterwards.
    const CornerDrag ended = std::move(drag);
    state.drag.reset();
    host.repainter()->request_repaint();
    // A press that never passed the drag threshold is a click, and where it began decides which
    // one: on_close was fixed at the press.
    if (!ended.moving) return ended.on_close ? CornerClick::Close : CornerClick::Window;
    fling(app, ended, now);
    return CornerClick::None;
}

void fly(App& app, platform::WindowHost& host) {
    PutAwayState& state = *app.put_away;
    if (!state.flight) return;
    const CornerFlight flight = *state.flight;
    const double t = std::min(seconds_between(flight.started, window_now(app)) / kFlightSeconds, 1.0);
    // The last step places the exact target instead of an interpolated rectangle, then ends the
    // flight.
    if (t >= 1.0) {
        place_window_topmost(app, flight.to);
        state.flight.reset();
        return;
    }
    // Eases out: the window starts fast and slows down towards the corner. Halfway through the
    // time, t = 0.5 gives 1 - 0.125 = 0.875 of the way.
    const double e = 1.0 - std::pow(1.0 - t, 3.0);
    place_window_topmost(app, interpolate(flight.from, flight.to, e));
    host.repainter()->request_repaint();
}

// A monitor that came or went sends the window to its corner again.
void watch_monitors(App& app) {
    PutAwayState& state = *app.put_away;
    const auto now = window_now(app);
    // A drag or a flight already decides where the window goes, so the check waits for it. The
    // time of the last check is not advanced meanwhile, so an overdue check runs as soon as the
    // window is at rest.
    if (now - state.last_monitor_check < kMonitorCheck || state.drag || state.flight) return;
    state.last_monitor_check = now;
    auto monitors = list_window_monitors(app);
    if (monitors == state.monitors) return;
    state.monitors = std::move(monitors);
    const auto target = corner_placement(app, state.aspect);
    const auto from = current_window_rect(app);
    if (target && from) state.flight = CornerFlight{.from = *from, .to = *target, .started = now};
}

}  // namespace

Clock::time_point window_now(const App& app) {
    // The time points of the request, the flight and the monitor check come from here, so one
    // replaced clock drives all three together.
    return app.corner_desktop.clock ? app.corner_desktop.clock() : Clock::now();
}

// The longer side is fixed and the other follows from the aspect. At scale 1.5 the long side is
// 480, so 16/9 gives 480 by 270 and an aspect of 0.5 gives 240 by 480.
std::array<double, 2> corner_window_size(double scale, double aspect) {
    const double side = kCornerLongSide * scale;
    const double used = usable_aspect(aspect);
    if (used >= 1.0) return {side, std::round(side / used)};
    return {std::round(side * used), side};
}

platform::ScreenArea corner_rect_toward(const platform::MonitorInfo& monitor, double aspect,
                                        std::array<double, 2> toward) {
    const auto [width, height] = corner_window_size(monitor.scale, aspect);
    const double margin = kCornerMargin * monitor.scale;
    const platform::ScreenArea& work = monitor.work;
    // On a work area of 1920 by 1040 at 0,0 with scale 1 and 16/9, a toward of (1237.5, 300) gives
    // x = 1920 - 320 - 20 = 1580 and y = 20, the top right corner. A point exactly on the middle
    // counts as the near side, left or top.
    const double x = work.x + work.width / 2.0 < toward[0] ? work.x + work.width - width - margin : work.x + margin;
    const double y = work.y + work.height / 2.0 < toward[1] ? work.y + work.height - height - margin : work.y + margin;
    return {x, y, width, height};
}

// Works on the whole monitor rectangles and not on the work areas, so a point over a taskbar still
// belongs to its monitor. The index refers to the order of `monitors`; an empty result must be
// handled by the caller.
std::optional<std::size_t> monitor_at(std::span<const platform::MonitorInfo> monitors, std::array<double, 2> point) {
    std::vector<Rect> rects;
    rects.reserve(monitors.size());
    for (const auto& monitor : monitors) {
        rects.push_back(Rect{monitor.monitor.x, monitor.monitor.y, monitor.monitor.width, monitor.monitor.height});
    }
    return display_at_point(Point{point[0], point[1]}, rects);
}

void put_away_window(App& app, platform::WindowHost& host) {
    SessionView* view = session_view(app);
    if (app.put_away || !view) return;
    const auto now = window_now(app);
    // Read before full screen is left below, since take_up_window needs it to know whether to go
    // back.
    const bool was_fullscreen = host.state().full_screen;

    Overlays& overlays = view->overlays;
    overlays.displays_open = false;
    overlays.displays_openness = 0.0f;
    overlays.displays_dragging = false;
    overlays.switcher_armed = false;
    overlays.menu_open = false;
    overlays.quality_open = false;
    overlays.windows_open = false;
    view->put_away_mark = true;
    apply_quality(*view, true, Clock::now());
    release_all_input(view->input, *view->client_session);
    // Held back until the window is taken up and has the keyboard again.
    view->input.input_suspended = true;
    update_pen(*view, std::nullopt, 1.0f, PointRect{});
    set_mouse_capture(*view, host, false);
    if (view->keys.keyboard_hook) view->keys.keyboard_hook->set_active(false);
    if (view->decoder) view->decoder->set_hdr_output(false);
    pause_for_corner(*view);

    if (was_fullscreen) host.set_full_screen(false);
    // The usual minimum of 480 by 320 would keep the window from shrinking to a corner size such
    // as 320 by 180. take_up_window sets that minimum again.
    host.set_min_inner_size(1.0f, 1.0f);
    log::info(kWindowLog, "put away in a corner");
    // The window is not moved yet: requested_at starts the wait in apply_request, and applied
    // turns true only when the placement was really changed.
    app.put_away = PutAwayState{
        .applied = false,
        .saved_placement = std::nullopt,
        .picture = corner_picture(*view),
        .host_label = session_label(app, *view),
        .last_viewport = view->viewport_sent,
        .status_text = {},
        .monitors = list_window_monitors(app),
        .last_monitor_check = now,
        .requested_at = now,
        .drag = std::nullopt,
        .flight = std::nullopt,
        .aspect = session_aspect(*view),
        .was_fullscreen = was_fullscreen,
    };
    remember_session_settings(app);
    host.repainter()->request_repaint();
}

namespace {

void release_kept_picture(App& app, PutAwayState& state, platform::GuiTextures& textures) {
    // The name is taken out of the state first, so a second call finds nothing and does not
    // release the texture again.
    const auto name = std::exchange(state.kept_picture, std::nullopt);
    if (!name) return;
    // A later session may have written its own picture under the same name: that one is its own.
    if (const SessionView* view = session_view(app); view && owns_texture(*view, *name)) return;
    textures.release_texture(*name);
}

}  // namespace

void keep_corner_picture(App& app, platform::GuiTextures& textures, std::string name) {
    // Outside the corner mode there is no state to hold the name for a later release, so the
    // texture is given back at once.
    if (!app.put_away) {
        textures.release_texture(name);
        return;
    }
    // When the same name is handed over again nothing is released, since that would drop the very
    // texture to be kept.
    if (app.put_away->kept_picture != name) release_kept_picture(app, *app.put_away, textures);
    app.put_away->kept_picture = std::move(name);
}

void take_up_window(App& app, platform::WindowHost& host) {
    // Emptied first, so a second call returns at once; the rest of the function works on the copy
    // it took.
    auto taken = std::exchange(app.put_away, std::nullopt);
    if (!taken) return;
    release_kept_picture(app, *taken, host.textures());
    auto& desktop = corner_desktop(app);
    // A request that was never applied left the placement untouched, so there is nothing to put
    // back.
    if (app.window_handle && taken->applied && taken->saved_placement && desktop.placement) {
        desktop.placement->restore_placement(*taken->saved_placement);
    }
    host.set_min_inner_size(kTakenUpMinWidth, kTakenUpMinHeight);
    if (SessionView* view = session_view(app)) {
        view->put_away_mark = false;
        ClientSession& session = *view->client_session;
        session.queue_control(
            protocol::DisplayPreviewRequest{.enabled = false, .max_width = std::nullopt, .interval_ms = std::nullopt});
        view->previews_on = false;
        view->paused_for_corner = false;
        view->minimized = false;
        session.queue_control(protocol::VideoPaused{false});
        apply_sound(*view);
        start_controllers(*view);
        // Follows the restored placement and minimum size, so the window leaves the corner before
        // it is asked to fill the screen.
        if (taken->was_fullscreen) host.set_full_screen(true);
    } else {
        // The session ended while the window was in the corner: there is no media to resume, and
        // full screen is not brought back even if was_fullscreen is set.
        host.set_decorations(true);
    }
    log::info(kWindowLog, "taken up again");
    host.repainter()->request_repaint();
}

void quit_window(App& app, platform::WindowHost& host) {
    if (SessionView* view = session_view(app)) stop_session_devices(*view, host, false);
    say_goodbye(app);
    if (app.connection_task) app.connection_task->abort();
    app.closing = true;
    host.close();
}

void corner_frame(App& app, const TextStyles& text, platform::WindowFrame& frame) {
    platform::WindowHost& host = frame.host;
    if (!app.window_handle) {
        host.repainter()->request_repaint_after(kNoHandleRepaint);
        return;
    }
    if (SessionView* view = session_view(app)) {
        hold_back_put_away_keys(*view, frame.input);
        if (const auto picture = corner_picture(*view)) {
            // A picture kept from an ended session is released only when another one takes its
            // place. When the session has no picture, the last one stays on show.
            if (picture != app.put_away->picture) release_kept_picture(app, *app.put_away, host.textures());
            app.put_away->picture = picture;
        }
    }
    // Until the request is settled only the black panel is drawn, and presses start no drag.
    if (app.put_away->requested_at) {
        apply_request(app, host);
        return;
    }
    // Drag samples are stamped on this scale, seconds since the app started, and fling subtracts
    // them from the same `now`.
    const double now = seconds_between(app.started_at, window_now(app));
    const CornerClick click = follow_corner_pointer(app, frame, now);
    fly(app, host);
    watch_monitors(app);
    draw_corner_window(*app.put_away, text, frame.input);
    // Clicks are carried out last, because take_up_window empties app.put_away, which the steps
    // above still use.
    if (click == CornerClick::Close) {
        quit_window(app, host);
        return;
    }
    if (click == CornerClick::Window) {
        take_up_window(app, host);
        return;
    }
    // At rest, one frame a second is enough to notice changed monitors; drags and flights ask for
    // their own earlier repaints.
    host.repainter()->request_repaint_after(kCornerRepaint);
}

std::optional<platform::ScreenArea> corner_placement(App& app, double aspect) {
    const auto monitors = list_window_monitors(app);
    const platform::MonitorInfo* chosen = nullptr;
    if (app.corner) {
        // Matched by name, since the order of the list may change. If that monitor is gone, the
        // one nearest to the window is used, but the remembered right and bottom sides still
        // apply.
        const auto named = std::ranges::find(monitors, app.corner->monitor, &platform::MonitorInfo::name);
        if (named != monitors.end()) chosen = &*named;
    }
    if (!chosen) {
        const auto window = current_window_rect(app);
        const auto index = window ? monitor_at(monitors, centre_of(*window)) : std::nullopt;
        if (index) chosen = &monitors[*index];
    }
    if (!chosen) return std::nullopt;
    const platform::ScreenArea& work = chosen->work;
    // Without a remembered corner the window goes to the bottom right.
    std::array<double, 2> side{work.x + work.width, work.y + work.height};
    if (app.corner) {
        // The remembered sides become points on the work area's edges, which corner_rect_toward
        // compares with the middle: for a width of 1920 from 0, 1920 lies past 960 and 0 does not.
        side = {app.corner->right ? work.x + work.width : work.x, app.corner->bottom ? work.y + work.height : work.y};
    }
    return corner_rect_toward(*chosen, aspect, side);
}

void remember_corner(App& app, const platform::MonitorInfo& monitor, const platform::ScreenArea& rect) {
    const platform::ScreenArea& work = monitor.work;
    // Only the monitor's name and two sides are kept, not the rectangle, so the corner still holds
    // for a picture of another aspect or a changed scale.
    const Corner corner{
        .monitor = monitor.name,
        .right = work.x + work.width / 2.0 < rect.x + rect.width / 2.0,
        .bottom = work.y + work.height / 2.0 < rect.y + rect.height / 2.0,
    };
    if (app.corner == corner) return;
    // A failed write is only logged. app.corner is updated all the same, so the corner holds for
    // as long as the program runs.
    if (const auto written = app.files.write_file(kPutAwayFileName, corner_to_json(corner)); !written) {
        log::warn(kWindowLog, "the corner is not remembered: {}", fmt_platform_error(written.error()));
    }
    app.corner = corner;
}

}  // namespace corvane::client
