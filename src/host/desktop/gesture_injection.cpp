/*
 * Turns touch-pad gesture events into keyboard and wheel input for the injector. A swipe adds up
 * its values until one shortcut fires, while a zoom turns its values into wheel steps and carries
 * the remainder over. Both totals live in the injector's state under its mutex, which is released
 * before the input is submitted. Rotation passes the same checks but injects nothing.
 */
#include "desktop/gesture_injection.hpp"

#include <cmath>

#include "corvane/base/log.hpp"
#include "desktop/input_numbers.hpp"
#include "desktop/key_records.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

constexpr std::uint8_t kPhaseBegin = 1;
constexpr std::uint8_t kPhaseUpdate = 2;

// A swipe fires once its values add up to this.
constexpr double kSwipeThreshold = 0.3;
// Wheel units per unit of zoom scale, and the step they are sent in.
constexpr double kZoomWheelUnits = 1200.0;
constexpr double kZoomStep = 40.0;

std::string_view gesture_name(protocol::GestureKind kind) {
    switch (kind) {
        case protocol::GestureKind::Zoom: return "Zoom";
        case protocol::GestureKind::Rotate: return "Rotate";
        case protocol::GestureKind::SwipeHorizontal: return "SwipeHorizontal";
        case protocol::GestureKind::SwipeVertical: return "SwipeVertical";
    }
    return "Zoom";
}

// Modifiers stand in the list ahead of the key they go with.
std::vector<KeyRecord> swipe_shortcut(protocol::GestureKind kind, bool positive) {
    if (kind == protocol::GestureKind::SwipeVertical) {
        return positive ? std::vector<KeyRecord>{kWin, {0x0F, 0}} : std::vector<KeyRecord>{kWin, {0x20, 0}};
    }
    return positive ? std::vector<KeyRecord>{kCtrl, kWin, {0x4B, 1}} : std::vector<KeyRecord>{kCtrl, kWin, {0x4D, 1}};
}

void swipe(InputInjector& injector, const protocol::GestureEvent& event) {
    bool positive = false;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        // The events that begin and end a swipe both clear the total, and their own values are not
        // counted.
        if (event.phase != kPhaseUpdate) {
            state.swipe_total = 0;
            state.swipe_fired = false;
            return;
        }
        state.swipe_total += event.value;
        // Updates of 0.1, 0.1 and 0.15 fire on the third, at 0.35. The flag then holds back the
        // rest, so one swipe gives one shortcut however far it goes.
        if (std::abs(state.swipe_total) < kSwipeThreshold || state.swipe_fired) return;
        state.swipe_fired = true;
        positive = state.swipe_total > 0;
    }
    log::info(kInputLog, "input: swipe {} {}", gesture_name(event.kind), positive ? "positive" : "negative");
    const auto keys = swipe_shortcut(event.kind, positive);
    std::vector<platform::InputRecord> inputs;
    for (const auto& press : keyboard_inputs(keys)) inputs.push_back(press);
    for (const auto& release : keyboard_releases(keys)) inputs.push_back(release);
    submit_inputs(injector, std::move(inputs));
}

void zoom(InputInjector& injector, const protocol::GestureEvent& event) {
    std::int32_t amount = 0;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        if (event.phase == kPhaseBegin) state.zoom_rest = 0;
        const double units = event.value * kZoomWheelUnits + state.zoom_rest;
        // Two values of 0.05 are 60 units each: the first sends 40 and keeps 20, the second comes
        // to 80 and sends it all. Truncation goes toward zero, so -50 sends -40 and keeps -10.
        const double sent = std::trunc(units / kZoomStep) * kZoomStep;
        state.zoom_rest = units - sent;
        amount = saturating_i32(sent);
    }
    // Less than one step so far: return before Ctrl is pressed for nothing.
    if (amount == 0) return;
    // Ctrl goes down and up around the wheel whether or not the client holds it.
    submit_inputs(injector, {key_input(kCtrl, true),
                             platform::MouseInput{.mouse_data = amount, .flags = platform::MouseInput::kWheel},
                             key_input(kCtrl, false)});
}

}  // namespace

void inject_gesture(InputInjector& injector, const protocol::GestureEvent& event) {
    // A NaN would get past the swipe threshold, since comparing it gives false, and would stay in
    // the zoom remainder until the next begin.
    if (!std::isfinite(event.value) || injector.mode != InputMode::Inject) return;
    const auto description =
        fmt::format("gesture {} {:.3f} phase {}", gesture_name(event.kind), event.value, event.phase);
    if (!should_inject(injector, event.phase != kPhaseUpdate, description)) return;
    switch (event.kind) {
        case protocol::GestureKind::SwipeHorizontal:
        case protocol::GestureKind::SwipeVertical: swipe(injector, event); break;
        case protocol::GestureKind::Zoom: zoom(injector, event); break;
        case protocol::GestureKind::Rotate: break;
    }
}

}  // namespace corvane::host
