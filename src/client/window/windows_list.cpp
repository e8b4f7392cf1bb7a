/*
 * Draws the list of the host's windows and records what the user did in the frame it was handed.
 * `draw_windows_list` lays out the title row, then either a note or a scrolling child of rows
 * sized to fit. The rows take both arrow keys and clicks: keys move `selected`, while Enter or a
 * click sets `chosen`. Nothing is acted on here; the refresh, done and chosen marks are left in
 * the frame for the caller.
 */
#include "window/windows_list.hpp"

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "window/session_menu.hpp"
#include "window/window_look.hpp"

namespace corvane::client {

namespace {

using platform::KeyName;

constexpr float kListBodyWidth = 400.0f;
constexpr float kListTitleSize = 15.0f;
constexpr float kListNoteSize = 12.5f;
constexpr float kListRowHeight = 40.0f;
constexpr float kListRowGap = 2.0f;
constexpr float kListListLeast = 120.0f;
constexpr float kListListMost = 420.0f;
// Room the rest of the window takes above and below its list.
constexpr float kListAroundList = 120.0f;
const ImU32 kListNoteColour = IM_COL32(0xA0, 0xA0, 0xA0, 255);

void list_text(float size, ImU32 colour, const std::string& text) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImFont* font = ImGui::GetFont();
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
    ImGui::GetWindowDrawList()->AddText(font, size, at, colour, text.c_str());
    // Text put on the draw list does not move the layout cursor, so an empty item of the same size
    // reserves its space.
    ImGui::Dummy(extent);
}

float list_button_width(const char* caption) { return ImGui::CalcTextSize(caption).x + 2 * ImGui::GetStyle().FramePadding.x; }

void windows_list_title(WindowsListFrame& frame) {
    const float start = ImGui::GetCursorPosX();
    list_text(kListTitleSize, IM_COL32_WHITE, "Windows");
    const float right = start + std::max(ImGui::GetContentRegionAvail().x, kListBodyWidth);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Places the first button so that the pair ends at the right edge: both widths and the gap
    // between them are taken off. The captions measured here must match those of the buttons
    // below.
    ImGui::SameLine(right - list_button_width("Done") - spacing - list_button_width("Refresh"));
    if (ImGui::Button("Refresh")) frame.refresh = true;
    ImGui::SameLine();
    if (ImGui::Button("Done")) frame.done = true;
}

// Builds the row's two lines: a window titled "Notes" of the program "Editor" that is focused
// gives "Notes" above "Editor · has the keyboard". An empty title is replaced by the program's
// name.
std::string window_row_text(const protocol::WindowInfo& window) {
    std::string second = window.app;
    // A separator goes between words only: a program without a name has no word before its flags.
    const auto add = [&second](std::string_view flag) {
        if (!second.empty()) second += " · ";
        second += flag;
    };
    if (window.minimized) add("minimized");
    if (window.focused) add("has the keyboard");
    return fmt::format("{}\n{}", window.title.empty() ? window.app : window.title, second);
}

// Needs a list that is present and not empty: `last` would wrap around at a size of 0.
// `draw_windows_list` checks both before calling.
void draw_window_rows(WindowsListFrame& frame) {
    const auto& windows = frame.windows->windows;
    const auto index_of = [&windows](std::uint64_t id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (windows[i].id == id) return i;
        }
        return std::nullopt;
    };
    // The selection is kept as an id, so it follows its window when the list changes order. If
    // that window is gone, the focused one is current, or else the first row; this fallback is not
    // stored until a key moves it.
    std::optional<std::size_t> current = frame.selected ? index_of(*frame.selected) : std::nullopt;
    if (!current) {
        const auto focused = std::ranges::find_if(windows, [](const protocol::WindowInfo& w) { return w.focused; });
        current = focused != windows.end() ? static_cast<std::size_t>(focused - windows.begin()) : 0;
    }
    static constexpr KeyName kKeys[] = {KeyName::ArrowUp, KeyName::ArrowDown, KeyName::Home, KeyName::End, KeyName::Enter};
    // The results stand in the order of `kKeys`: 0 up, 1 down, 2 Home, 3 End, 4 Enter.
    const auto pressed = keys_pressed(frame.input, kKeys);
    const bool moved = pressed[0] || pressed[1] || pressed[2] || pressed[3];
    const std::size_t last = windows.size() - 1;
    // One move a frame at most, with Home and End ahead of the arrows. The arrows stop at the ends
    // of the list instead of wrapping.
    if (pressed[2]) current = 0;
    else if (pressed[3]) current = last;
    else if (pressed[1]) current = std::min(*current + 1, last);
    else if (pressed[0]) current = *current == 0 ? 0 : *current - 1;
    if (moved) frame.selected = windows[*current].id;
    // Comes after the move, so an arrow and Enter in the same frame choose the row moved to.
    if (pressed[4]) frame.chosen = windows[*current].id;

    // The caller computes the child's height from this same gap, so the two must change together.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, kListRowGap));
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const protocol::WindowInfo& window = windows[i];
        // The row is known by the window's id; its text, the host's, is drawn as text.
        const std::string label = fmt::format("##window-{}", window.id);
        // Taken before the row is submitted, since that moves the cursor on to the next row.
        const ImVec2 start = ImGui::GetCursorScreenPos();
        if (ImGui::Selectable(label.c_str(), i == *current, 0, ImVec2(0, kListRowHeight))) frame.chosen = window.id;
        const ImVec2 max = ImGui::GetItemRectMax();
        const std::string text = frame.text.shown(window_row_text(window));
        // The row's lines keep the window's padding from its sides, as the title does, and sit in
        // the middle of its height.
        const float padding = kPopupPadding;
        const float height = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size()).y;
        const ImVec2 at(start.x + padding, start.y + std::max(0.0f, (kListRowHeight - height) / 2.0f));
        const ImVec4 clip(at.x, start.y, max.x - padding, max.y);
        ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text),
                                            text.c_str(), text.c_str() + text.size(), 0.0f, &clip);
        // Scrolls only when a key moved the selection; doing it each frame would undo the user's
        // own scrolling.
        if (moved && i == *current) ImGui::SetScrollHereY();
    }
    ImGui::PopStyleVar();
}

}  // namespace

// Each answer stands at the index of its key in `keys`. The result has five places, so keys past
// the fifth are not looked for, and places without a key stay false. Releases are ignored.
std::array<bool, 5> keys_pressed(const platform::FrameInput& input, std::span<const platform::KeyName> keys) {
    std::array<bool, 5> found{};
    for (const platform::InputEvent& event : input.events) {
        const auto* key = std::get_if<platform::input::Key>(&event);
        if (!key || !key->pressed) continue;
        for (std::size_t i = 0; i < keys.size() && i < found.size(); ++i) {
            if (keys[i] == key->key) found[i] = true;
        }
    }
    return found;
}

void draw_windows_list(WindowsListFrame& frame) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 8.0f));
    // An item without height that holds the content at least this wide, also while only a short
    // note is shown.
    ImGui::Dummy(ImVec2(kListBodyWidth, 0.0f));
    windows_list_title(frame);
    menu_separator();
    // An absent list means no answer has arrived yet, which is different from an answer with no
    // windows in it.
    if (!frame.windows) {
        list_text(kListNoteSize, kListNoteColour, "Asking the host…");
    } else if (frame.windows->windows.empty()) {
        list_text(kListNoteSize, kListNoteColour, "The host has no windows to show.");
    } else {
        // An area 400 high leaves 280 for the list; one of 200 leaves 80, raised to 120; one of
        // 900 leaves 780, cut to 420.
        const float most = std::clamp(frame.area_height - kListAroundList, kListListLeast, kListListMost);
        const auto rows = static_cast<float>(frame.windows->windows.size());
        // Gaps lie only between rows: three rows need 3 * 40 + 2 * 2 = 124. Twenty need 838, more
        // than the most allowed, so the child scrolls.
        const float content = rows * kListRowHeight + (rows - 1) * kListRowGap;
        ImGui::BeginChild("##window-rows", ImVec2(std::max(ImGui::GetContentRegionAvail().x, kListBodyWidth), std::min(content, most)));
        draw_window_rows(frame);
        ImGui::EndChild();
    }
    ImGui::PopStyleVar();
}

}  // namespace corvane::client
