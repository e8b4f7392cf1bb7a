/*
 * Turns the client's relative, absolute and raw motion into a tracked pointer position, clamped to
 * the streamed display, and hands the result to the system. The tracked state changes under the
 * injector's mutex, and the system is called only after that mutex is released; in the dry-run
 * mode the tracked state alone changes. Relative motion also gathers whatever clamping cut off as
 * a push against one edge. A push that grows large enough makes a neighbouring display the current
 * one and returns its id.
 */
#include "desktop/pointer_motion.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "corvane/base/log.hpp"
#include "desktop/input_numbers.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

// A push crosses once it adds up to this many client points.
constexpr double kCrossingPush = 60.0;

std::int8_t sign_of(double value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

// Zero inside the half-open range, else the pixels to its nearest end. With start 0 and end 1080,
// point 1079 gives 0, 1080 gives 1 and -5 gives 5.
std::int32_t edge_distance(std::int32_t point, std::int32_t start, std::int32_t end) {
    return std::max({0, start - point, point - (end - 1)});
}

// The display a push crosses to: the one holding the target when the target left the current
// display, else the nearest neighbour along the pushed edge (an earlier display wins a tie).
const InputDisplay* crossing_target(const InjectorState& state, std::int32_t tx, std::int32_t ty) {
    const auto& current = state.display;
    // A large move can land well inside another display, even one that shares no edge with this
    // one. A target in a gap between displays is held by none and falls through to the neighbour
    // search.
    if (!rect_contains(current, tx, ty)) {
        for (const auto& display : state.displays) {
            if (display.rect() != current && rect_contains(display.rect(), tx, ty)) return &display;
        }
    }
    const auto& push = state.pointer_push;
    const InputDisplay* nearest = nullptr;
    std::int32_t nearest_distance = std::numeric_limits<std::int32_t>::max();
    for (const auto& display : state.displays) {
        // The state keeps the current display's rectangle and not its id, so the rectangle is what
        // tells it apart from the others.
        if (display.rect() == current) continue;
        // A neighbour must share the pushed edge exactly: a gap of one pixel rules it out here.
        // The caller sets just one of dx and dy, so one of these four tests can hold per push.
        const bool touches = (push.dx > 0 && display.left == current.right) ||
                             (push.dx < 0 && display.right == current.left) ||
                             (push.dy > 0 && display.top == current.bottom) ||
                             (push.dy < 0 && display.bottom == current.top);
        if (!touches) continue;
        // Measured along the edge, so a neighbour beside the pointer gives 0. One that touches the
        // edge further up or down still counts, with its distance.
        const auto distance = push.dx != 0 ? edge_distance(ty, display.top, display.bottom)
                                           : edge_distance(tx, display.left, display.right);
        if (distance < nearest_distance) {
            nearest = &display;
            nearest_distance = distance;
        }
    }
    // Null when nothing touches the pushed edge; the caller then leaves the pointer resting there.
    return nearest;
}

}  // namespace

std::string fmt_push(const PointerPush& push) {
    std::int64_t millis = 0;
    // A push that has not begun, or whose last time lies before its start, is shown as 0 ms.
    if (push.started && push.last && *push.last >= *push.started) {
        millis = std::chrono::duration_cast<std::chrono::milliseconds>(*push.last - *push.started).count();
    }
    return fmt::format("{:.0f} points in {} ms", push.total, millis);
}

std::optional<std::uint32_t> move_pointer_by(InputInjector& injector, float dx, float dy) {
    // A NaN or infinity added to the tracked position would spoil every later sum, so such a move
    // is dropped before any state changes.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
    const bool dry_run = injector.mode == InputMode::DryRun;
    const auto real = dry_run ? std::nullopt : query_pointer_position(injector);

    std::optional<std::uint32_t> crossed;
    DisplayRect place_on;
    std::int32_t place_x = 0;
    std::int32_t place_y = 0;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        // Someone moved the host's own mouse: carry on from where the pointer really is.
        if (real && (std::abs(real->x - state.x) > 1 || std::abs(real->y - state.y) > 1)) {
            // Taken over only beyond one pixel: the place handed to the system was rounded, and
            // copying it back each time would lose the fraction of slow moves.
            state.x = real->x;
            state.y = real->y;
        }
        const auto now = injector.services.now();
        const auto& times = injector.services.times;
        // While this holds, pushes are still added up and only the crossing waits. A clock reading
        // earlier than the last switch counts as blocked too.
        const bool blocked = state.switched_at &&
                             (state.switch_pending || now < *state.switched_at ||
                              now - *state.switched_at < times.crossing_pause);

        const double scale = state.display_scale;
        const double px = state.x + static_cast<double>(dx) * scale;
        const double py = state.y + static_cast<double>(dy) * scale;
        const double qx = clamp_x(state.display, px);
        const double qy = clamp_y(state.display, py);
        // What clamping cut off, turned back into client points, so that a push takes the same
        // hand movement at any scale: 30 pixels over at scale 2 are 15 points.
        const double over_x = (px - qx) / scale;
        const double over_y = (py - qy) / scale;

        // The axis with the larger overshoot names the edge. The move itself must also run mainly
        // along that axis, so sliding along an edge is no push: at the right edge, a move of (3,
        // 10) overshoots by 3 but ends the push.
        const bool horizontal = std::abs(over_x) >= std::abs(over_y);
        const bool pushing = horizontal ? (std::abs(dy) <= std::abs(dx) && over_x != 0)
                                        : (std::abs(dx) <= std::abs(dy) && over_y != 0);
        const InputDisplay* target = nullptr;
        if (!pushing) {
            state.pointer_push = PointerPush{};
        } else {
            const std::int8_t push_dx = horizontal ? sign_of(over_x) : 0;
            const std::int8_t push_dy = horizontal ? 0 : sign_of(over_y);
            const double amount = horizontal ? std::abs(over_x) : std::abs(over_y);
            auto& push = state.pointer_push;
            // Only the same edge continues a push, and the window counts from its first move, not
            // from the latest. Moves of 25, 25 and 15 points within the window make 65 and cross
            // on the third; after the window, the total restarts from the current move alone.
            const bool continues = push.dx == push_dx && push.dy == push_dy && push.started &&
                                   (now < *push.started || now - *push.started <= times.push_window);
            if (continues) {
                push.total += amount;
            } else {
                push = PointerPush{.dx = push_dx, .dy = push_dy, .started = now, .total = amount};
            }
            push.last = now;
            if (push.total >= kCrossingPush && !blocked) {
                // The unclamped position is passed, since the clamped one never leaves the current
                // display and could not show which display was aimed at.
                target = crossing_target(state, rounded_i32(px), rounded_i32(py));
            }
        }

        if (target) {
            log::info(kInputLog, "input: the pointer was pushed through an edge onto display {} ({})", target->id,
                      fmt_push(state.pointer_push));
            state.display = target->rect();
            state.display_scale = target->scale;
            // Clamping the unclamped target into the new display lets the pointer enter near the
            // point it was heading for.
            state.x = clamp_x(state.display, px);
            state.y = clamp_y(state.display, py);
            state.pointer_push = PointerPush{};
            state.switched_at = now;
            // Further crossings are held back for as long as this flag stays set, and then until
            // the crossing pause since `switched_at` is over.
            state.switch_pending = true;
            crossed = target->id;
        } else {
            state.x = qx;
            state.y = qy;
        }
        note_pointer_moves(injector, !dry_run);
        place_on = state.display;
        place_x = rounded_i32(state.x);
        place_y = rounded_i32(state.y);
    }
    if (!dry_run) submit_place(injector, place_on, place_x, place_y);
    return crossed;
}

void move_pointer_to(InputInjector& injector, std::uint16_t x, std::uint16_t y) {
    const bool dry_run = injector.mode == InputMode::DryRun;
    DisplayRect place_on;
    std::int32_t place_x = 0;
    std::int32_t place_y = 0;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        const auto& rect = state.display;
        // 0 is the left edge and 65535 falls on `right`, one past the last pixel, which is why the
        // result is clamped. On a display from 0 to 1920, 32768 gives about 960.
        state.x = clamp_x(rect, rect.left + x / 65535.0 * (rect.right - rect.left));
        state.y = clamp_y(rect, rect.top + y / 65535.0 * (rect.bottom - rect.top));
        note_pointer_moves(injector, !dry_run);
        place_on = rect;
        place_x = rounded_i32(state.x);
        place_y = rounded_i32(state.y);
    }
    if (!dry_run) submit_place(injector, place_on, place_x, place_y);
}

void move_pointer_raw(InputInjector& injector, std::int16_t dx, std::int16_t dy) {
    const bool dry_run = injector.mode == InputMode::DryRun;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        // The deltas are desktop pixels already, so the display's scale is not applied. No push is
        // gathered either: raw motion stops at the edge and does not cross.
        state.x = clamp_x(state.display, state.x + dx);
        state.y = clamp_y(state.display, state.y + dy);
        note_pointer_moves(injector, !dry_run);
    }
    if (dry_run) return;
    // The system applies its pointer speed to this move; the next relative move corrects the
    // tracked position from the real one.
    submit_inputs(injector, {platform::MouseInput{.dx = dx, .dy = dy, .flags = platform::MouseInput::kMove}});
}

void center_pointer_on_display(InputInjector& injector, const InputDisplay& display, bool force) {
    DisplayRect place_on;
    std::int32_t place_x = 0;
    std::int32_t place_y = 0;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        state.display = display.rect();
        state.display_scale = display.scale;
        // Tested against the new rectangle, so a pointer that has just crossed onto this display
        // keeps the place where it entered unless `force` is set.
        if (force || !rect_contains(state.display, rounded_i32(state.x), rounded_i32(state.y))) {
            state.x = centre_x(state.display);
            state.y = centre_y(state.display);
        }
        place_on = state.display;
        place_x = rounded_i32(state.x);
        place_y = rounded_i32(state.y);
    }
    if (force && injector.mode != InputMode::DryRun) submit_place(injector, place_on, place_x, place_y);
}

}  // namespace corvane::host
