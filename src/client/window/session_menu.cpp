/*
 * Draws the session menu with ImGui and reports what was clicked. draw_session_menu reads the view
 * and the context without changing them and appends one action per clicked row to the caller's
 * list, so a check mark changes only after the caller has carried the action out. Rows for
 * features the host must support appear only if it offers them. menu_row and menu_separator each
 * reserve their space in the layout and then paint into it by hand, which is why they read the
 * cursor position first.
 */
#include "window/session_menu.hpp"

#include <algorithm>
#include <cfloat>

#include <imgui.h>

#include "window/session_toggles.hpp"

namespace corvane::client {

namespace {

// Row measures: the label starts at 28 and the check mark is centred at 14, so labels line up
// whether or not a row has a mark.
constexpr float kMenuRowHeight = 28.0f;
constexpr float kMenuLabelInset = 28.0f;
constexpr float kMenuShortcutInset = 10.0f;
constexpr float kMenuCheckInset = 14.0f;
constexpr float kMenuLabelSize = 14.0f;
constexpr float kMenuShortcutSize = 13.0f;
constexpr float kMenuHeadingSize = 12.5f;
constexpr float kMenuHeadingHeight = 24.0f;
constexpr float kMenuSeparatorHeight = 9.0f;
constexpr float kMenuSeparatorInset = 8.0f;

const ImU32 kMenuHoverFill = IM_COL32(38, 110, 230, 255);
const ImU32 kMenuLabelColour = IM_COL32(0xE6, 0xE6, 0xE6, 255);
const ImU32 kMenuLabelHovered = IM_COL32(255, 255, 255, 255);
const ImU32 kMenuShortcutColour = IM_COL32(0x8C, 0x8C, 0x8C, 255);
const ImU32 kMenuShortcutHovered = IM_COL32(0xE1, 0xE1, 0xE1, 255);
const ImU32 kMenuSeparatorColour = IM_COL32(0x40, 0x40, 0x40, 255);

// Fills the menu's width but does not go below kMenuWidth, so a narrow content region cannot
// squeeze the label into the shortcut.
float menu_row_width() { return std::max(ImGui::GetContentRegionAvail().x, kMenuWidth); }

// Measures at the given size rather than the font's current one; FLT_MAX and 0 switch off the
// width limit and wrapping.
ImVec2 menu_text_size(float size, const char* text) { return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text); }

Check menu_check_of(bool on) { return on ? Check::Checked : Check::Unchecked; }

}  // namespace

bool menu_row(Check check, const char* label, const char* shortcut) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = menu_row_width();
    // The label is also the button's ImGui ID, so it must not be empty, and two rows in one menu
    // need different labels to be told apart. The button paints nothing; it only takes the space
    // and the clicks.
    const bool clicked = ImGui::InvisibleButton(label, ImVec2(width, kMenuRowHeight));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 max(min.x + width, min.y + kMenuRowHeight);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    // The fill goes into the draw list first, because later entries are painted over earlier ones.
    if (hovered) draw.AddRectFilled(min, max, kMenuHoverFill, 5.0f);
    const ImU32 label_colour = hovered ? kMenuLabelHovered : kMenuLabelColour;
    const float centre_y = min.y + kMenuRowHeight / 2.0f;
    // Check::None and Check::Unchecked look the same; only a checked row gets the mark, three
    // points joined into a tick.
    if (check == Check::Checked) {
        const float x = min.x + kMenuCheckInset;
        const ImVec2 mark[] = {ImVec2(x - 4.5f, centre_y), ImVec2(x - 1.5f, centre_y + 3.5f), ImVec2(x + 4.5f, centre_y - 4.0f)};
        draw.AddPolyline(mark, 3, label_colour, 0, 1.8f);
    }
    ImFont* font = ImGui::GetFont();
    const ImVec2 label_extent = menu_text_size(kMenuLabelSize, label);
    draw.AddText(font, kMenuLabelSize, ImVec2(min.x + kMenuLabelInset, centre_y - label_extent.y / 2.0f), label_colour, label);
    // A null or empty shortcut leaves the right side blank. Otherwise the measured width sets the
    // text's start, so that shortcuts of any length end at the same inset.
    if (shortcut && *shortcut) {
        const ImVec2 extent = menu_text_size(kMenuShortcutSize, shortcut);
        draw.AddText(font, kMenuShortcutSize, ImVec2(max.x - kMenuShortcutInset - extent.x, centre_y - extent.y / 2.0f),
                     hovered ? kMenuShortcutHovered : kMenuShortcutColour, shortcut);
    }
    return clicked;
}

void menu_separator() {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = menu_row_width();
    // Dummy moves the layout cursor on, so the line is placed from the position read before it.
    ImGui::Dummy(ImVec2(width, kMenuSeparatorHeight));
    const float y = min.y + kMenuSeparatorHeight / 2.0f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x + kMenuSeparatorInset, y), ImVec2(min.x + width - kMenuSeparatorInset, y),
                                        kMenuSeparatorColour, 1.0f);
}

void draw_session_menu(std::vector<SessionMenuAction>& actions, const SessionView& view, const MenuContext& context) {
    namespace act = menu_action;
    // Without vertical spacing the rows touch, and the hover fill passes from one to the next
    // without a gap. The pop at the end must match this push, so do not return early in between.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    const auto offered = [&view](std::string_view word) { return host_offers(view, word); };
    // False as well while there is no welcome, in which case the last group shows the rows for
    // hosts other than a Mac.
    const bool mac_platform = view.welcome && view.welcome->platform == "macos";

    // The order of the conditions matters: menu_row draws as it is called, so the offer has to be
    // tested before it or the row would appear anyway.
    if (offered("dataSaver") && menu_row(menu_check_of(view.choices.data_saver), "Data Saver", "")) {
        actions.emplace_back(act::ToggleDataSaver{});
    }
    if (menu_row(menu_check_of(view.overlays.stats_shown), "Statistics", "Ctrl+Alt+S")) {
        actions.emplace_back(act::ToggleStatistics{});
    }
    if (offered("region")) {
        menu_separator();
        if (menu_row(Check::None, "Magnify", "Ctrl+Alt+Wheel")) actions.emplace_back(act::ZoomBy{1.0});
        if (menu_row(Check::None, "Reduce", "")) actions.emplace_back(act::ZoomBy{-1.0});
        // Shown only while the view is zoomed, by the same threshold the pointer handling uses.
        if (view.view.zoom > ZoomConstants::kZoomedThreshold && menu_row(Check::None, "Whole Display", "")) {
            actions.emplace_back(act::ShowWholeDisplay{});
        }
    }
    menu_separator();
    if (menu_row(menu_check_of(view.input.mouse_captured), "Capture Mouse", "Ctrl+Alt+M")) {
        actions.emplace_back(act::ToggleMouseCapture{});
    }
    if (menu_row(menu_check_of(view.choices.capture_for_games), "Capture Mouse for Games", "")) {
        actions.emplace_back(act::ToggleGameMouseCapture{});
    }
    if (menu_row(menu_check_of(view.keys.system_keys), "System Shortcuts to the Host", "Ctrl+Alt+K")) {
        actions.emplace_back(act::ToggleSystemShortcuts{});
    }
    if (menu_row(menu_check_of(context.full_screen), "Full Screen", "Ctrl+Alt+F")) actions.emplace_back(act::ToggleFullScreen{});
    if (offered("virtualDisplay") &&
        menu_row(menu_check_of(view.choices.virtual_display), "Display Sized to This Window", "")) {
        actions.emplace_back(act::ToggleVirtualDisplay{});
    }
    if (offered("hdr") && menu_row(menu_check_of(view.choices.hdr), "HDR", "")) actions.emplace_back(act::ToggleHdr{});
    // One row serves both settings, so either offer is enough.
    if ((offered("quality") || offered("frameRate")) && menu_row(Check::None, "Picture Quality…", "")) {
        actions.emplace_back(act::OpenPictureQuality{});
    }
    if (offered("windowList") && menu_row(Check::None, "Windows…", "Ctrl+Alt+L")) {
        actions.emplace_back(act::OpenWindowsList{});
    }
    menu_separator();
    // Depends on the context's mac_host, not on the platform in the welcome that the rows further
    // down go by.
    if (context.mac_host) {
        const ImVec2 min = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(menu_row_width(), kMenuHeadingHeight));
        const char* heading = "Keys to the Mac";
        const ImVec2 extent = menu_text_size(kMenuHeadingSize, heading);
        ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), kMenuHeadingSize,
                                            ImVec2(min.x + 10.0f, min.y + (kMenuHeadingHeight - extent.y) / 2.0f),
                                            kMenuShortcutColour, heading);
        struct Choice {
            KeyMapping mapping;
            const char* label;
        };
        const Choice choices[] = {
            {KeyMapping::Position, "Alt is ⌘ (in their order)"},
            {KeyMapping::Shortcuts, "Ctrl is ⌘ (shortcuts)"},
            {KeyMapping::Literal, "Windows Key is ⌘ (as labelled)"},
        };
        for (const Choice& choice : choices) {
            // The rows act as a single choice: the mark is on the mapping in use. Clicking that
            // one again still appends an action.
            if (menu_row(menu_check_of(context.key_mapping == choice.mapping), choice.label, "")) {
                actions.emplace_back(act::SetKeyMapping{choice.mapping});
            }
        }
        menu_separator();
    }
    // Only the label depends on the host; both give the same TapSystemKey action.
    if (menu_row(Check::None, mac_platform ? "Spotlight" : "Windows Key", "")) actions.emplace_back(act::TapSystemKey{});
    if (!mac_platform && menu_row(Check::None, "Send Ctrl+Alt+Del", "")) actions.emplace_back(act::SendCtrlAltDel{});
    if (menu_row(Check::None, "Refresh Picture", "")) actions.emplace_back(act::RefreshPicture{});
    menu_separator();
    if (menu_row(Check::None, "Put Away in the Corner", "Ctrl+Alt+W")) actions.emplace_back(act::PutAway{});
    if (menu_row(Check::None, "Disconnect", "Ctrl+Alt+Q")) actions.emplace_back(act::Disconnect{});
    ImGui::PopStyleVar();
}

}  // namespace corvane::client
