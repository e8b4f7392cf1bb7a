#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/client/host_list.hpp"
#include "tray_effect.hpp"
#include "tray_state.hpp"
#include "corvane/update/update_state.hpp"

// The notification icon's menu: a fresh model from the tray's state at every opening, the
// commands its entries carry, and what choosing one does.
namespace corvane::tray {

struct MenuItem;

namespace menu_item {
// A greyed entry that chooses nothing.
struct Label {
    std::string text;
    friend bool operator==(const Label&, const Label&) = default;
};
struct Item {
    std::string text;
    std::uint32_t id = 0;
    friend bool operator==(const Item&, const Item&) = default;
};
// Greyed when its id is 0.
struct Check {
    std::string text;
    std::uint32_t id = 0;
    bool checked = false;
    friend bool operator==(const Check&, const Check&) = default;
};
struct Submenu {
    std::string text;
    std::vector<MenuItem> items;
    friend bool operator==(const Submenu&, const Submenu&);
};
struct Separator {
    friend bool operator==(const Separator&, const Separator&) = default;
};
}  // namespace menu_item

struct MenuItem {
    std::variant<menu_item::Label, menu_item::Item, menu_item::Check, menu_item::Submenu, menu_item::Separator> item;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The command ids of the entries.
namespace menu_id {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kStatusWindow = 1;
inline constexpr std::uint32_t kShowPairing = 2;
inline constexpr std::uint32_t kDisconnect = 3;
inline constexpr std::uint32_t kQuitOrClose = 4;
inline constexpr std::uint32_t kOpenCorvane = 5;
inline constexpr std::uint32_t kCoverScreens = 6;
inline constexpr std::uint32_t kLockWhenEnded = 7;
inline constexpr std::uint32_t kUpdate = 8;
inline constexpr std::uint32_t kFirstIdle = 20;
inline constexpr std::uint32_t kFirstHost = 100;
}  // namespace menu_id

// The most hosts the menu offers to connect to.
inline constexpr std::size_t kMenuHosts = 10;

// The minutes of "End Idle Sessions", in menu order.
inline constexpr std::uint32_t kIdleMinutes[] = {0, 5, 10, 15, 30, 60};

// The text as the menu shows it: every "&" doubled, so that none makes a keyboard mnemonic.
std::string menu_text(std::string_view text);

// ("Connect to {}", host id) for each entry: its nickname unless that is blank, else its name.
std::vector<std::pair<std::string, std::string>> connect_items(std::span<const client::HostEntry> hosts);

// The first ten hosts as menu entries.
std::vector<std::pair<std::string, std::string>> menu_host_items(std::span<const client::HostEntry> hosts);

std::vector<MenuItem> idle_menu_items(std::uint32_t current_minutes);

// ", {}" of each entry's text, quoted, one after the other.
std::string join_item_texts(std::span<const std::pair<std::string, std::string>> items);

// The model, top to bottom. Replaces `menu_host_ids` with the hosts' ids.
std::vector<MenuItem> build_menu_model(TrayState& state, std::span<const std::pair<std::string, std::string>> host_items,
                                       const std::optional<update::UpdateNotice>& update, std::string_view version);

// What choosing an entry does.
std::vector<TrayEffect> carry_out_menu_command(TrayState& state, std::uint32_t id);

}  // namespace corvane::tray
