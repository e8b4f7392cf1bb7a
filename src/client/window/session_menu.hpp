#pragma once

#include <variant>
#include <vector>

#include "corvane/client/key_mapping.hpp"
#include "window/app.hpp"

// The session menu that drops from the title bar's "More" button: every action of a session with
// its state and shortcut. Drawing it changes nothing; it only queues what was clicked, and the
// title bar carries the actions out after the menu is drawn.
namespace corvane::client {

namespace menu_action {
struct ToggleDataSaver {};
struct ToggleStatistics {};
struct ZoomBy {
    double steps = 0;  // +1 or -1
};
struct ShowWholeDisplay {};
struct ToggleMouseCapture {};
struct ToggleGameMouseCapture {};
struct ToggleSystemShortcuts {};
struct ToggleFullScreen {};
struct ToggleVirtualDisplay {};
struct ToggleHdr {};
struct OpenPictureQuality {};
struct OpenWindowsList {};
struct SetKeyMapping {
    KeyMapping mapping = KeyMapping::Position;
};
struct TapSystemKey {};
struct SendCtrlAltDel {};
struct RefreshPicture {};
struct PutAway {};
struct Disconnect {};
}  // namespace menu_action

// One chosen action; the order of the alternatives is the order the title bar dispatches on.
using SessionMenuAction =
    std::variant<menu_action::ToggleDataSaver, menu_action::ToggleStatistics, menu_action::ZoomBy,
                 menu_action::ShowWholeDisplay, menu_action::ToggleMouseCapture, menu_action::ToggleGameMouseCapture,
                 menu_action::ToggleSystemShortcuts, menu_action::ToggleFullScreen, menu_action::ToggleVirtualDisplay,
                 menu_action::ToggleHdr, menu_action::OpenPictureQuality, menu_action::OpenWindowsList,
                 menu_action::SetKeyMapping, menu_action::TapSystemKey, menu_action::SendCtrlAltDel,
                 menu_action::RefreshPicture, menu_action::PutAway, menu_action::Disconnect>;

enum class Check { None, Unchecked, Checked };

// The menu body's least width, points.
inline constexpr float kMenuWidth = 300.0f;

// One row of the full width, 28 points high; true when it was clicked (or activated from the
// keyboard). Its item id is the label.
bool menu_row(Check check, const char* label, const char* shortcut);
// The thin line between groups of rows.
void menu_separator();

// What the menu reads besides the session view.
struct MenuContext {
    bool full_screen = false;
    // The welcome has come and the host's platform is "macos".
    bool mac_host = false;
    KeyMapping key_mapping = KeyMapping::Position;
};

// Draws the menu's rows into the current toolkit window and appends one action per clicked row.
void draw_session_menu(std::vector<SessionMenuAction>& actions, const SessionView& view, const MenuContext& context);

}  // namespace corvane::client
