#include "tray_answers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/base/local_time_text.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"

namespace corvane::tray {

namespace {

constexpr std::string_view kPrivacyNotChanged = "The privacy choices were not changed: {}.";
constexpr std::string_view kDeviceNotRemoved = "The device was not removed: {}.";
// More than a pane's line holds at any size the panes are drawn at.
constexpr std::size_t kShownNameCharacters = 80;

bool is_state(const host::Command& command) { return std::holds_alternative<host::command::State>(command); }

// The request's identity: a new device or a new code is a new request.
std::optional<std::string> request_identity(const std::optional<host::Snapshot>& snapshot) {
    if (!snapshot || !snapshot->request) return std::nullopt;
    return fmt::format("{}:{}", snapshot->request->device_id, snapshot->request->code);
}

host::Settings changed_settings(host::Settings settings, const PrivacyChange& change) {
    std::visit(Overloaded{
                   [&](const privacy::CoverScreens& c) { settings.cover_screens = c.on; },
                   [&](const privacy::LockWhenEnded& c) { settings.lock_when_ended = c.on; },
                   [&](const privacy::IdleMinutes& c) { settings.idle_minutes = c.minutes; },
               },
               change);
    return settings;
}

// The one-shot modes say what failed in a message, since they have no pane to show it in.
void add_one_shot_message(const TrayState& state, std::string_view text, std::vector<TrayEffect>& effects) {
    if (in_mode<mode::Forget>(state)) effects.emplace_back(effect::ShowMessage{fmt::format(fmt::runtime(kDeviceNotRemoved), text)});
    if (in_mode<mode::Privacy>(state)) effects.emplace_back(effect::ShowMessage{fmt::format(fmt::runtime(kPrivacyNotChanged), text)});
}

// The privacy tray's first state answer carries the settings its one change goes into.
void fold_privacy_state(TrayState& state, const TrayAnswer& answer, std::vector<TrayEffect>& effects) {
    const auto* reply = std::get_if<host::Reply>(&answer.result);
    const std::optional<std::string> failure =
        reply == nullptr ? std::optional(std::get<std::string>(answer.result)) : reply->error;
    if (failure) {
        effects.emplace_back(effect::ShowMessage{fmt::format(fmt::runtime(kPrivacyNotChanged), *failure)});
        effects.emplace_back(effect::CloseTray{});
        return;
    }
    state.privacy_change_sent = true;
    const auto& change = std::get<mode::Privacy>(state.mode).change;
    state.asks.send(host::command::Settings{changed_settings(reply->state.settings, change)});
}

void fold_failure(TrayState& state, const host::Command& asked, const std::string& text, TrayAnswer& answer,
                  std::vector<TrayEffect>& effects) {
    state.snapshot.reset();
    state.why_no_host = std::move(answer.why_no_host);
    // The silence began at the earliest moment a question of the row names: the host's own mark
    // of when it last could answer, or when the tray first asked where it keeps none.
    const auto since = answer.unanswered_since;
    state.silent_since = since ? std::optional(std::min(state.silent_since.value_or(*since), *since)) : std::nullopt;
    state.silent_service_host = since && answer.silent_service_host;
    if (!is_state(asked)) state.error_note = fmt::format("{}.", text);
    add_one_shot_message(state, text, effects);
}

// What a host failed to do goes with that host: a reply of another process (the host started
// again, its folder mended, say) leaves no note of the one before.
void note_replying_host(TrayState& state, std::uint32_t replied_by) {
    if (state.replied_by != 0 && replied_by != state.replied_by) state.error_note.reset();
    state.replied_by = replied_by;
}

// False when the answer is done with (a state poll the host refused).
bool fold_reply(TrayState& state, const host::Command& asked, host::Reply reply, std::uint32_t replied_by,
                std::vector<TrayEffect>& effects) {
    note_replying_host(state, replied_by);
    state.why_no_host.reset();
    state.silent_since.reset();
    state.silent_service_host = false;
    if (is_state(asked)) {
        if (reply.error) {
            state.snapshot.reset();
            return false;
        }
    } else {
        // A command that went through clears an earlier failure.
        state.error_note = reply.error;
    }
    if (state.snapshot) {
        const auto& before = state.snapshot->paired;
        const auto added = std::ranges::find_if(reply.state.paired, [&](const host::Device& device) {
            return std::ranges::none_of(before, [&](const host::Device& old) { return old.device_id == device.device_id; });
        });
        if (added != reply.state.paired.end()) state.paired_note = fmt::format("Paired with {}.", shown_name(added->name));
    }
    if (reply.error) add_one_shot_message(state, *reply.error, effects);
    state.snapshot = std::move(reply.state);
    return true;
}

void fold_one(TrayState& state, TrayAnswer answer, std::vector<TrayEffect>& effects) {
    state.have_answer = true;
    if (in_mode<mode::Privacy>(state) && is_state(answer.asked) && !state.privacy_change_sent) {
        fold_privacy_state(state, answer, effects);
        return;
    }
    if (std::holds_alternative<host::command::ShowPairing>(answer.asked)) {
        auto* reply = std::get_if<host::Reply>(&answer.result);
        if (reply == nullptr || reply->error) {
            // The host could not show its pairing window: an administrator's window here can.
            effects.emplace_back(effect::StartAdminWindow{{"tray", "--pairing", "--pipe", state.pipe_name}});
        } else {
            state.snapshot = std::move(reply->state);
        }
        return;
    }
    if (auto* text = std::get_if<std::string>(&answer.result)) {
        fold_failure(state, answer.asked, *text, answer, effects);
    } else if (!fold_reply(state, answer.asked, std::move(std::get<host::Reply>(answer.result)), answer.host_process,
                           effects)) {
        return;
    }
    if (!is_state(answer.asked) && (state.quitting || in_mode<mode::Forget>(state) || in_mode<mode::Privacy>(state))) {
        effects.emplace_back(effect::CloseTray{});
    }
}

void fold_pending_request(TrayState& state, bool pairing_pane_visible, bool pairing_pane_minimised, std::vector<TrayEffect>& effects) {
    if (const auto request = request_identity(state.snapshot)) {
        if (request == state.dismissed_request) return;
        if (in_mode<mode::Icon>(state) && !pairing_pane_visible) {
            state.pairing_pane_auto = true;
            effects.emplace_back(effect::ShowPane{PaneKind::PairingPane, false});
        } else if (pairing_pane_visible && pairing_pane_minimised && request != state.alerted_request) {
            // A request nobody has seen yet brings its minimised pane back to the front.
            effects.emplace_back(effect::ShowPane{PaneKind::PairingPane, false});
        }
        return;
    }
    state.alerted_request.reset();
    state.dismissed_request.reset();
    const bool link_shown = state.snapshot && state.snapshot->pairing_link;
    if (!state.error_note && !state.paired_note && state.pairing_pane_auto && !link_shown && pairing_pane_visible) {
        state.pairing_pane_auto = false;
        effects.emplace_back(effect::HidePane{PaneKind::PairingPane});
    }
}

}  // namespace

std::string shown_name(std::string_view name) {
    const auto escaped = escape_control_characters(name);
    std::string shown;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < escaped.size();) {
        const auto c = decode_utf8(escaped, at);
        if (++characters == kShownNameCharacters) return shown + "\u2026";
        shown.append(escaped, at, c.length);
        at += c.length;
    }
    return shown;
}

IconChoice choose_icon(const std::optional<host::Snapshot>& snapshot, const std::optional<std::string>& why_no_host,
                       const std::optional<std::string>& silent_since) {
    if (!snapshot && silent_since) return {TrayIconKind::Off, fmt::format("Corvane Host: has not answered since {}", *silent_since)};
    if (!snapshot && why_no_host) return {TrayIconKind::Off, fmt::format("Corvane Host: not running: {}", *why_no_host)};
    if (!snapshot) return {TrayIconKind::Off, "Corvane Host: not running"};
    // The tooltip is the icon window's name: a name's control characters are written out.
    if (snapshot->request) {
        return {TrayIconKind::Asking, fmt::format("Corvane Host: {} asks to pair", escape_control_characters(snapshot->request->name))};
    }
    if (snapshot->session) {
        return {TrayIconKind::Session,
                fmt::format("Corvane Host: {} is connected", escape_control_characters(snapshot->session->client_name))};
    }
    if (snapshot->service_connected) return {TrayIconKind::Idle, "Corvane Host: connected to the service"};
    return {TrayIconKind::Off, "Corvane Host: not connected to the service"};
}

std::optional<std::string> silent_since_text(const TrayState& state) {
    if (!state.silent_since) return std::nullopt;
    return local_time_text(*state.silent_since, std::chrono::system_clock::now());
}

std::u16string tooltip_units(std::string_view tooltip) {
    auto units = to_wide(tooltip);
    if (units.size() > kTooltipUnits) units.resize(kTooltipUnits);
    return units;
}

std::vector<TrayEffect> fold_answers(TrayState& state, std::vector<TrayAnswer> answers, bool pairing_pane_visible,
                                     bool pairing_pane_minimised) {
    std::vector<TrayEffect> effects;
    if (answers.empty()) return effects;
    for (auto& answer : answers) fold_one(state, std::move(answer), effects);
    if (in_mode<mode::Icon>(state)) effects.emplace_back(effect::RefreshIcon{});
    fold_pending_request(state, pairing_pane_visible, pairing_pane_minimised, effects);
    effects.emplace_back(effect::FitPane{PaneKind::StatusWindow});
    effects.emplace_back(effect::FitPane{PaneKind::PairingPane});
    return effects;
}

bool program_replaced(const std::optional<std::string>& own, const std::optional<host::Snapshot>& snapshot,
                      const std::string& file_now) {
    if (!snapshot || !own || snapshot->program.empty() || snapshot->program == *own) return false;
    return !file_now.empty() && file_now == snapshot->program;
}

}  // namespace corvane::tray
