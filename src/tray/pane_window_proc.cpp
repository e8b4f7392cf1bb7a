/*
 * Turns pointer input, button actions and wheel turns into changes of a pane's record and the
 * tray's state, and works out window rectangles from plain numbers. A press and release pass
 * through pane_pointer, which hands back an action; carry_out_pane_action then queues commands for
 * the host on the state and returns the effects left for the caller to perform. Hit testing relies
 * on the zones stored in the pane, so these must match what is on screen.
 */
#include "pane_window_proc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/base/overloaded.hpp"
#include "corvane/host/control_client.hpp"
#include "tray_actions.hpp"
#include "tray_answers.hpp"

namespace corvane::tray {

namespace {

constexpr int kScrollStepDips = 48;
constexpr int kWheelNotch = 120;

}  // namespace

platform::PaneWindowLook pane_look(PaneKind kind, bool icon_mode) {
    if (kind == PaneKind::StatusWindow) return {.title = "Corvane Host", .minimise_box = true};
    return {.title = "Corvane Host: pairing", .tool_window = icon_mode, .topmost = true};
}

int pane_client_width_dips(PaneKind kind) { return kind == PaneKind::StatusWindow ? 520 : 600; }

int truncated_pixels(double dips, double scale) {
    const double value = std::trunc(dips * scale);
    // NaN has to go before the clamp, which would let it through to a cast that is undefined for
    // it. The clamp keeps huge values castable too; 48 DIPs at a scale of 1.3 is 62.4 and gives
    // 62.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

// Ready from the very instant of approve_after, and not at all without an alerted request. The
// view and the Approve action both ask here, so the button and its effect follow one rule.
bool approve_ready(const TrayState& state, TrayClock::time_point now) {
    return state.alerted_request.has_value() && now >= state.approve_after;
}

// The panes' error line: the tray's own note of a failed command, else what the host says is wrong
// with its paired list (the pairings it could not save), which goes with the host that said it.
// The status window lists each device with its own note, where the host marks them.
std::optional<std::string> pane_error_line(const TrayState& state, PaneKind kind) {
    if (state.error_note || !state.snapshot) return state.error_note;
    const auto& paired = state.snapshot->paired;
    const bool marked = std::ranges::any_of(paired, [](const host::Device& device) { return device.not_saved.has_value(); });
    // Only the status window drops the general line when a device is marked; the pairing pane
    // still shows it.
    if (kind == PaneKind::StatusWindow && marked) return std::nullopt;
    return state.snapshot->paired_problem;
}

PaneView pane_view(const Pane& pane, const TrayState& state, TrayClock::time_point now) {
    return PaneView{
        .height_limit = pane.height_limit,
        .snapshot = state.snapshot ? &*state.snapshot : nullptr,
        .error_note = pane_error_line(state, pane.kind),
        .paired_note = state.paired_note,
        .why_no_host = state.why_no_host,
        .silent_since = silent_since_text(state),
        .service_host = state.silent_service_host,
        .service_starting = state.service_starting,
        .hover = pane.hover,
        .pressed = pane.pressed,
        .scroll = pane.scroll,
        .pairing = pane.kind == PaneKind::PairingPane,
        .waiting = !state.have_answer,
        .approve_ready = approve_ready(state, now),
    };
}

std::optional<PaneAction> hit_action(const std::vector<HitZone>& zones, int x, int y) {
    for (const auto& zone : zones) {
        // A disabled zone is passed over rather than ending the search, so an enabled one beneath
        // it can still be hit.
        if (zone.enabled && zone.rect.holds(x, y)) return zone.action;
    }
    return std::nullopt;
}

PointerOutcome pane_pointer(Pane& pane, const platform::PaneInput& input) {
    const auto old_hover = pane.hover;
    const auto old_pressed = pane.pressed;
    PointerOutcome outcome;
    std::visit(Overloaded{
                   [&](const platform::pane_input::PointerMove& m) {
                       pane.hover = hit_action(pane.zones, m.x, m.y);
                       pane.tracking_leave = true;
                   },
                   [&](const platform::pane_input::ButtonDown& m) { pane.pressed = hit_action(pane.zones, m.x, m.y); },
                   [&](const platform::pane_input::ButtonUp& m) {
                       // The press is cleared whatever the release lands on, so letting go outside
                       // the button cancels it and a later release cannot act on it.
                       const auto held = std::exchange(pane.pressed, std::nullopt);
                       const auto hit = hit_action(pane.zones, m.x, m.y);
                       if (held && hit && *held == *hit) outcome.act = *hit;
                   },
                   [&](const platform::pane_input::PointerLeave&) {
                       pane.hover.reset();
                       pane.tracking_leave = false;
                   },
                   [](const auto&) {},
               },
               input);
    outcome.repaint = pane.hover != old_hover || pane.pressed != old_pressed;
    return outcome;
}

// The result of queueing a command is dropped, so an empty list of effects does not tell whether
// anything was sent.
std::vector<TrayEffect> carry_out_pane_action(TrayState& state, const PaneAction& action, TrayClock::time_point now) {
    auto queue = [&](host::Command command) { (void)state.asks.send(std::move(command)); };
    return std::visit(
        Overloaded{
            [&](const action::Approve& a) -> std::vector<TrayEffect> {
                // Only once the request has been in view for its moment.
                if (approve_ready(state, now)) queue(host::command::Approve{a.device_id});
                return {};
            },
            [&](const action::Deny& a) -> std::vector<TrayEffect> {
                queue(host::command::Deny{a.device_id});
                return {};
            },
            [&](const action::ShowPairing&) { return show_pairing_action(state); },
            [&](const action::ClosePairing&) -> std::vector<TrayEffect> {
                state.paired_note.reset();
                // Without an icon, closing the pairing ends the window's own run through
                // end_pairing_window; with one, the host is told to cancel and just the pane is
                // hidden.
                if (!in_mode<mode::Icon>(state)) return end_pairing_window(state);
                queue(host::command::CancelPairing{});
                return {effect::HidePane{PaneKind::PairingPane}};
            },
            [&](const action::CopyLink&) -> std::vector<TrayEffect> {
                if (state.snapshot && state.snapshot->pairing_link) return {effect::CopyText{*state.snapshot->pairing_link}};
                return {};
            },
            [&](const action::Disconnect&) -> std::vector<TrayEffect> {
                queue(host::command::Disconnect{.by = host::Asker::Tray});
                return {};
            },
            [&](const action::Remove& a) -> std::vector<TrayEffect> {
                if (state.snapshot && state.snapshot->may_manage) {
                    queue(host::command::Forget{a.device_id});
                    return {};
                }
                // Reached also when there is no snapshot, since the right to manage is then
                // unknown; the removal is handed to a separate admin window for the same pipe.
                return {effect::StartAdminWindow{{"tray", "--forget", a.device_id, "--pipe", state.pipe_name}}};
            },
            [&](const action::Done&) { return close_pairing_action(state); },
        },
        action);
}

std::vector<TrayEffect> close_pane(TrayState& state, PaneKind kind) {
    if (kind == PaneKind::StatusWindow) return {effect::HidePane{PaneKind::StatusWindow}};
    return close_pairing_action(state);
}

void scroll_pane(Pane& pane, int delta, double scale) {
    const int step = truncated_pixels(kScrollStepDips, scale);
    // The negative divisor makes a positive delta scroll towards the top: at scale 1.5 a step is
    // 72, so 120 gives -72 and -240 gives 144. The product is taken in long long so that it cannot
    // overflow int.
    const long long moved = static_cast<long long>(delta) * step / -kWheelNotch;
    // Content shorter than the view gives 0, which pins the scroll at the top.
    const long long most = std::max(0, pane.content_height - pane.view_height);
    pane.scroll = static_cast<int>(std::clamp<long long>(pane.scroll + moved, 0, most));
}

platform::ScreenRect placed_rect(PaneKind kind, bool icon_mode, platform::ScreenRect work, platform::ScreenRect window, int margin) {
    if (kind != PaneKind::PairingPane) return window;
    const int w = window.width();
    const int h = window.height();
    // A pane wider or taller than the work area keeps its title bar and left edge on it.
    if (icon_mode) {
        const int x = std::max(work.left, work.right - w - margin);
        const int y = std::max(work.top, work.bottom - h - margin);
        return {x, y, x + w, y + h};
    }
    // In a work area 1280 wide from 0, a pane of 600 lands at 340; one of 1400 would start at -60
    // and is held at 0.
    const int x = std::max(work.left, work.left + (work.width() - w) / 2);
    const int y = std::max(work.top, work.top + (work.height() - h) / 2);
    return {x, y, x + w, y + h};
}

platform::ScreenRect refitted_rect(PaneKind kind, bool icon_mode, platform::ScreenRect work, platform::ScreenRect window,
                                   int width, int height, int margin) {
    if (kind == PaneKind::PairingPane && icon_mode) {
        const int x = std::max(work.left, window.right - width);
        // With the bottom at 1068, a height of 500 puts the top at 568. If the top is held at the
        // work area's edge, the bottom corner gives way and moves down.
        const int y = std::max(work.top, window.bottom - height);
        return {x, y, x + width, y + height};
    }
    // The inner min lifts the window only when it would pass the margin: top 300, height 500, work
    // bottom 720 and margin 12 give 208. The outer max comes last, so a window too tall keeps its
    // top in view and overruns the bottom.
    const int y = std::max(work.top, std::min(window.top, work.bottom - margin - height));
    return {window.left, y, window.left + width, y + height};
}

}  // namespace corvane::tray
