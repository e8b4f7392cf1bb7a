/*
 * Each reaction queues at most one command for the host and returns the window effects its caller
 * is to run. The tray's mode and the last snapshot decide: with the right to manage, the host is
 * asked directly; without it, an administrator's window is started from a list of words, or the
 * service's host opens one. The answers to queued commands come back through fold_answers, which
 * reads the notes and flags set here.
 */
#include "tray_actions.hpp"

#include <fmt/format.h>

#include "corvane/base/overloaded.hpp"

namespace corvane::tray {

namespace {

// A command the ask thread can no longer take is dropped: the host's state comes back anyway.
void queue(TrayState& state, host::Command command) { (void)state.asks.send(std::move(command)); }

// Ten idle minutes give: tray --idle-minutes 10 --pipe, then the pipe name, so the new tray makes
// the one change on the same host.
std::vector<std::string> privacy_words(const PrivacyChange& change, std::string_view pipe_name) {
    auto words = std::visit(Overloaded{
                                [](const privacy::CoverScreens& c) {
                                    return std::vector<std::string>{"tray", "--cover-screens", c.on ? "on" : "off"};
                                },
                                [](const privacy::LockWhenEnded& c) {
                                    return std::vector<std::string>{"tray", "--lock-when-ended", c.on ? "on" : "off"};
                                },
                                [](const privacy::IdleMinutes& c) {
                                    return std::vector<std::string>{"tray", "--idle-minutes", std::to_string(c.minutes)};
                                },
                            },
                            change);
    words.emplace_back("--pipe");
    words.emplace_back(pipe_name);
    return words;
}

}  // namespace

std::vector<std::string> admin_pairing_words(std::string_view pipe_name) {
    return {"tray", "--pairing", "--pipe", std::string(pipe_name)};
}

std::string request_identity(const host::Request& request) { return fmt::format("{}:{}", request.device_id, request.code); }

std::vector<TrayEffect> show_pairing_action(TrayState& state) {
    state.paired_note.reset();
    state.error_note.reset();
    // fold_answers hides a pane that opened by itself once its request is gone; one opened by hand
    // must stay.
    state.pairing_pane_auto = false;
    const bool manages = state.have_answer && state.snapshot && state.snapshot->may_manage;
    if (manages || !in_mode<mode::Icon>(state)) {
        queue(state, begin_pairing_for(state.mode));
        return {effect::ShowPane{PaneKind::PairingPane, true}, effect::FitPane{PaneKind::PairingPane}};
    }
    // Without a snapshot nothing tells whether the host runs as a service, so the status window is
    // shown instead.
    if (!state.snapshot) return {effect::ShowPane{PaneKind::StatusWindow, true}};
    if (state.snapshot->as_service) {
        // The service's host opens the pairing window for the administrator signed in at the PC;
        // no foreground rule here keeps that window behind others.
        queue(state, host::command::ShowPairing{.by = host::Asker::Tray});
        return {};
    }
    return {effect::StartAdminWindow{admin_pairing_words(state.pipe_name)}};
}

std::vector<TrayEffect> close_pairing_action(TrayState& state) {
    state.paired_note.reset();
    state.error_note.reset();
    if (!in_mode<mode::Icon>(state)) return end_pairing_window(state);
    // The request on show is remembered as dismissed, or the next answer would open the pane
    // again. A new code from the same device is another identity and does open it.
    state.dismissed_request.reset();
    if (state.snapshot && state.snapshot->request) state.dismissed_request = request_identity(*state.snapshot->request);
    state.pairing_pane_auto = false;
    return {effect::HidePane{PaneKind::PairingPane}};
}

std::vector<TrayEffect> end_pairing_window(TrayState& state) {
    // Set before the command is queued: with it, the answer to the cancel makes fold_answers close
    // the tray. The close timer is started as well, since a dropped command brings no answer.
    state.quitting = true;
    queue(state, host::command::CancelPairing{});
    return {effect::HidePane{PaneKind::PairingPane}, effect::StartTimer{kTimerClose, 1500}};
}

std::vector<TrayEffect> change_privacy_action(TrayState& state, const PrivacyChange& change) {
    if (!state.snapshot) return {};
    if (!state.snapshot->may_manage) return {effect::StartAdminWindow{privacy_words(change, state.pipe_name)}};
    // The command carries the whole settings, so the change goes into a copy of the last known
    // ones. The snapshot keeps the old values until the host replies.
    auto settings = state.snapshot->settings;
    std::visit(Overloaded{
                   [&](const privacy::CoverScreens& c) { settings.cover_screens = c.on; },
                   [&](const privacy::LockWhenEnded& c) { settings.lock_when_ended = c.on; },
                   [&](const privacy::IdleMinutes& c) { settings.idle_minutes = c.minutes; },
               },
               change);
    queue(state, host::command::Settings{settings});
    return {};
}

std::vector<TrayEffect> connect_action(std::string host_id) { return {effect::OpenClientWindow{std::move(host_id)}}; }

}  // namespace corvane::tray
