/*
 * Turns the tray's state into a menu model and turns a chosen entry's id back into work. The ids
 * tie the two halves together: host and idle entries carry a base id plus an index, and the host
 * ids for those indexes are kept in the state while the model is built. So a choice must be
 * carried out against the same state its menu was built from. Commands for the host go into the
 * state's ask channel, while work on the tray itself comes back as effects for the caller to
 * apply.
 */
#include "tray_menu.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tray_actions.hpp"
#include "tray_options.hpp"

#include "corvane/base/text.hpp"

namespace corvane::tray {

namespace menu_item {
// Defined here rather than defaulted in the header because comparing the vectors needs MenuItem
// complete, and it is only declared where Submenu is.
bool operator==(const Submenu& a, const Submenu& b) { return a.text == b.text && a.items == b.items; }
}  // namespace menu_item

namespace {

// How long the closing timer runs once Quit has been queued for the host.
constexpr std::uint32_t kQuitTimerMs = 1500;

MenuItem label(std::string text) { return {menu_item::Label{std::move(text)}}; }
MenuItem item(std::string text, std::uint32_t id) { return {menu_item::Item{std::move(text), id}}; }
MenuItem check(std::string text, std::uint32_t id, bool checked) { return {menu_item::Check{std::move(text), id, checked}}; }
MenuItem separator() { return {menu_item::Separator{}}; }

// An empty text counts as blank too, since all_of holds for no characters. Only ASCII white space
// is recognised.
bool blank(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::string idle_text(std::uint32_t minutes) { return minutes == 0 ? "Never" : fmt::format("After {} Minutes", minutes); }

}  // namespace

// Works byte by byte, which UTF-8 allows because "&" never occurs inside a longer sequence: "A &
// B" becomes "A && B". The model below keeps its texts undoubled.
std::string menu_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> connect_items(std::span<const client::HostEntry> hosts) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& host : hosts) {
        // A nickname of spaces falls back to the name, so nickname "  " with name "Desk" gives
        // "Connect to Desk".
        const auto& shown = host.nickname && !blank(*host.nickname) ? *host.nickname : host.name;
        items.emplace_back(fmt::format("Connect to {}", shown), host.host_id);
    }
    return items;
}

std::vector<std::pair<std::string, std::string>> menu_host_items(std::span<const client::HostEntry> hosts) {
    // The count is capped by the list's own size because first() must not be asked for more than
    // the span holds: 3 hosts give 3 entries, 14 give 10.
    return connect_items(hosts.first(std::min(hosts.size(), kMenuHosts)));
}

std::vector<MenuItem> idle_menu_items(std::uint32_t current_minutes) {
    std::vector<MenuItem> items;
    for (std::uint32_t i = 0; i < std::size(kIdleMinutes); ++i) {
        // The id carries the position, not the minutes: 15 stands at index 3 and gets id 23. With
        // a current value outside the list no entry is checked.
        items.push_back(check(idle_text(kIdleMinutes[i]), menu_id::kFirstIdle + i, kIdleMinutes[i] == current_minutes));
    }
    return items;
}

std::string join_item_texts(std::span<const std::pair<std::string, std::string>> items) {
    std::string out;
    // The separator precedes each text, the first included, so the result can be appended straight
    // after other text and is empty for no entries.
    for (const auto& [text, id] : items) out += fmt::format(", {}", debug_quote(text));
    return out;
}

std::vector<MenuItem> build_menu_model(TrayState& state, std::span<const std::pair<std::string, std::string>> host_items,
                                       const std::optional<update::UpdateNotice>& update, std::string_view version) {
    const bool icon_mode = in_mode<mode::Icon>(state);
    const auto& snapshot = state.snapshot;
    // Cleared in the other modes as well, so ids of an earlier menu can't be chosen through this
    // one.
    state.menu_host_ids.clear();
    std::vector<MenuItem> model;
    if (icon_mode) {
        model.push_back(label("Connect"));
        for (std::size_t i = 0; i < host_items.size(); ++i) {
            // The entry's id and the position in menu_host_ids must stay in step: the third host
            // gets id 102 and is found again at index 2.
            model.push_back(item(host_items[i].first, menu_id::kFirstHost + static_cast<std::uint32_t>(i)));
            state.menu_host_ids.push_back(host_items[i].second);
        }
        if (host_items.empty()) model.push_back(label("No computer paired yet"));
        model.push_back(item("Open Corvane…", menu_id::kOpenCorvane));
        model.push_back(separator());
        model.push_back(label("Hosting This PC"));
    }
    // The order matters: silence counts only while there is no snapshot, and the last two cases
    // read the snapshot, which the first two have ruled out as missing.
    model.push_back(label(!snapshot && state.silent_since ? "The host does not answer"
                          : !snapshot                     ? "The host is not running"
                          : snapshot->service_connected ? "Reachable through the service"
                                                        : "Not reachable: no connection to the service"));
    if (snapshot && snapshot->session) {
        model.push_back(label(fmt::format("Connected: {}", snapshot->session->client_name)));
        model.push_back(item("Disconnect", menu_id::kDisconnect));
    }
    if (snapshot) {
        const auto& settings = snapshot->settings;
        model.push_back(separator());
        model.push_back(label("While Connected"));
        if (snapshot->privacy_problem) model.push_back(label(*snapshot->privacy_problem));
        if (snapshot->can_cover) {
            model.push_back(check("Cover This PC's Screens", menu_id::kCoverScreens, settings.cover_screens));
        } else {
            // Id 0 greys the entry, and it shows unchecked whatever the setting says.
            model.push_back(check("Cover This PC's Screens (X Would Capture the Cover Too)", menu_id::kNone, false));
        }
        model.push_back(check("Lock This PC When It Ends", menu_id::kLockWhenEnded, settings.lock_when_ended));
        auto idle = idle_menu_items(settings.idle_minutes);
        // A setting that is not among the offered minutes, such as 45, gets a checked entry of its
        // own, so the submenu still shows what is in force. Its id is 0 as there is nothing to
        // choose.
        if (std::ranges::find(kIdleMinutes, settings.idle_minutes) == std::end(kIdleMinutes)) {
            idle.push_back(check(idle_text(settings.idle_minutes), menu_id::kNone, true));
        }
        model.push_back({menu_item::Submenu{"End Idle Sessions", std::move(idle)}});
    }
    model.push_back(separator());
    if (snapshot) model.push_back(item("Show Pairing Code…", menu_id::kShowPairing));
    model.push_back(item("Status Window…", menu_id::kStatusWindow));
    if (update && !update->text.empty()) {
        model.push_back(update->actionable ? item(update->text, menu_id::kUpdate) : label(update->text));
    }
    model.push_back(label(std::string(version)));
    model.push_back(separator());
    // Must match the test under kQuitOrClose in carry_out_menu_command, or the entry's text would
    // promise something other than what happens.
    const bool quits = snapshot && !snapshot->as_service && snapshot->may_manage;
    model.push_back(item(quits ? "Quit Corvane Host" : "Close This Icon", menu_id::kQuitOrClose));
    return model;
}

std::vector<TrayEffect> carry_out_menu_command(TrayState& state, std::uint32_t id) {
    // The result of send is dropped, so a command that can't be queued is lost without a message.
    auto queue = [&](host::Command command) { (void)state.asks.send(std::move(command)); };
    const auto& snapshot = state.snapshot;
    switch (id) {
        case menu_id::kUpdate:
            if (state.update) state.update->install_now = true;
            return {};
        case menu_id::kStatusWindow: return {effect::ShowPane{PaneKind::StatusWindow, true}};
        case menu_id::kShowPairing: return show_pairing_action(state);
        case menu_id::kDisconnect: queue(host::command::Disconnect{.by = host::Asker::Tray}); return {};
        case menu_id::kQuitOrClose:
            // Decided from the snapshot at the moment of choosing, not from the text shown: if the
            // snapshot is gone by then, only the tray closes.
            if (!snapshot || snapshot->as_service || !snapshot->may_manage) return {effect::CloseTray{}};
            state.quitting = true;
            queue(host::command::Quit{});
            return {effect::StartTimer{kTimerClose, kQuitTimerMs}};
        case menu_id::kOpenCorvane: return {effect::OpenClientWindow{}};
        case menu_id::kCoverScreens:
            if (!snapshot) return {};
            // The new value is the opposite of the snapshot's, so without a snapshot there is
            // nothing to toggle.
            return change_privacy_action(state, privacy::CoverScreens{!snapshot->settings.cover_screens});
        case menu_id::kLockWhenEnded:
            if (!snapshot) return {};
            return change_privacy_action(state, privacy::LockWhenEnded{!snapshot->settings.lock_when_ended});
        default: break;
    }
    // Undoes the numbering of idle_menu_items: ids 20 to 25 are valid, and 23 gives
    // kIdleMinutes[3], 15 minutes.
    if (id >= menu_id::kFirstIdle && id < menu_id::kFirstIdle + std::size(kIdleMinutes)) {
        return change_privacy_action(state, privacy::IdleMinutes{kIdleMinutes[id - menu_id::kFirstIdle]});
    }
    // The lower bound comes first because the ids are unsigned and a smaller one would wrap in the
    // subtraction. The upper bound is the number of hosts in the last model built.
    if (id >= menu_id::kFirstHost && id - menu_id::kFirstHost < state.menu_host_ids.size()) {
        return connect_action(state.menu_host_ids[id - menu_id::kFirstHost]);
    }
    return {};
}

}  // namespace corvane::tray
