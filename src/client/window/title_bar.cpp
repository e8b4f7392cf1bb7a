/*
 * Draws the session's bar anew on every call, hit-testing, painting and acting on its buttons in
 * one pass. draw_title_bar lays the controls out from the right edge inwards and gives the label
 * the room that is left. Clicks change the SessionView, queue messages on its client session or
 * call the frame's window. Rows picked in the session menu are gathered while the menu is drawn
 * and carried out once its window has ended. The order of calls matters, because ImGui gives the
 * pointer to the item submitted first where two overlap in a window.
 */
#include "window/title_bar.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "corvane/base/overloaded.hpp"
#include "window/input_routing.hpp"
#include "window/session_toggles.hpp"
#include "window/session_view.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

namespace act = menu_action;

// Three of these take 138 points, which leaves 6 of the 144 reserved below; a change here needs
// one there too.
constexpr float kBarWindowButtonWidth = 46.0f;
// The room the three window buttons take at a window's right edge, with a little air.
constexpr float kBarWindowButtonsRoom = 144.0f;
constexpr float kBarMoreWidth = 52.0f;
// Measured to the centre of the "More" button, not to its edge: with a width of 52 the button ends
// 38 - 26 = 12 points before the room's right end.
constexpr float kBarMoreFromRight = 38.0f;
constexpr float kBarRowGap = 8.0f;
constexpr float kBarLabelInset = 14.0f;
constexpr float kBarLabelSize = 14.0f;
constexpr float kBarMenuGap = 6.0f;

const ImU32 kBarBarFill = IM_COL32(22, 23, 27, 255);
const ImU32 kBarBarLine = IM_COL32(38, 38, 38, 255);
const ImU32 kBarCloseHover = IM_COL32(196, 43, 28, 255);
const ImU32 kBarButtonHover = IM_COL32(52, 52, 52, 255);
const ImU32 kBarIcon = IM_COL32(225, 225, 225, 255);
const ImU32 kBarWhite = IM_COL32(255, 255, 255, 255);
const ImU32 kBarMoreOpen = IM_COL32(70, 70, 70, 255);
const ImU32 kBarMoreHover = IM_COL32(56, 56, 56, 255);
const ImU32 kBarPillFill = IM_COL32(44, 44, 44, 255);
const ImU32 kBarDots = IM_COL32(230, 230, 230, 255);
const ImU32 kBarToggleOn = IM_COL32(38, 110, 230, 255);
const ImU32 kBarMicrophoneOn = IM_COL32(214, 54, 54, 255);
const ImU32 kBarToggleHover = IM_COL32(64, 64, 64, 255);
const ImU32 kBarLabelColour = IM_COL32(205, 205, 205, 255);

enum class BarToggle { Displays, Quality, Sound, Microphone };

// One toggle as it stands in this frame. The id has to stay the same from frame to frame, since
// ImGui matches a press with its release by it. `on` is read when the list is built, so a click
// shows in the button from the next frame.
struct ToggleButton {
    BarToggle toggle;
    const char* id;
    const char* bar_tooltip;
    bool on;
};

ImVec2 bar_centre_of(const PointRect& r) { return ImVec2((r.left + r.right) / 2.0f, (r.top + r.bottom) / 2.0f); }

PointRect bar_centred(float cx, float cy, float width, float height) {
    return PointRect{cx - width / 2.0f, cy - height / 2.0f, cx + width / 2.0f, cy + height / 2.0f};
}

// An invisible button over the rectangle; true when clicked, `hovered` set.
bool bar_button_at(const char* id, const PointRect& r, bool& hovered) {
    ImGui::SetCursorScreenPos(ImVec2(r.left, r.top));
    // ImGui asserts on a side of zero and takes a negative one as a distance from the window's far
    // edge, so both sides are kept at 1 or more.
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(r.width(), 1.0f), std::max(r.height(), 1.0f)));
    // This asks about the item submitted last, so nothing may come between it and the button.
    hovered = ImGui::IsItemHovered();
    return clicked;
}

void bar_tooltip(bool hovered, const char* text) {
    // The text goes through "%s" because SetTooltip takes a format, where a percent sign in the
    // text would be read as a directive.
    if (hovered) ImGui::SetTooltip("%s", text);
}

// Builds the row from left to right in the order of the calls below. A button the host has no use
// for is left out rather than greyed, so the row's width follows from the list's length.
std::vector<ToggleButton> toggle_buttons(const SessionView& view) {
    std::vector<ToggleButton> buttons;
    if (view.displays && !view.displays->displays.empty()) {
        buttons.push_back({BarToggle::Displays, "session-displays", "Displays (Ctrl+Alt+D, or hold Ctrl+Alt)",
                           view.overlays.displays_open});
    }
    // The displays button above needs only a list of displays; the rest need a live session that
    // has not ended.
    if (!session_live(view) || view.ended) return buttons;
    // Either feature is enough for the one button.
    if (host_offers(view, "quality") || host_offers(view, "frameRate")) {
        buttons.push_back({BarToggle::Quality, "session-quality", "Picture quality", view.overlays.quality_open});
    }
    if (host_offers(view, "audio")) buttons.push_back({BarToggle::Sound, "session-sound", "Sound", sound_playing(view)});
    if (host_offers(view, "mic")) {
        // A recorder exists exactly while the button counts as on; bar_click_toggle uses the same
        // test to choose the new state.
        buttons.push_back({BarToggle::Microphone, "session-microphone", "Microphone", view.recorder.has_value()});
    }
    return buttons;
}

// Strokes the icon around `c`, reaching about 7 points each way. Being on makes it white against
// the coloured disc, and adds the waves to the loudspeaker.
void draw_toggle_icon(ImDrawList& draw, BarToggle toggle, ImVec2 c, bool on) {
    const ImU32 colour = on ? kBarWhite : kBarIcon;
    constexpr float w = 1.5f;
    switch (toggle) {
        case BarToggle::Displays:
            draw.AddRect(ImVec2(c.x - 7, c.y - 6), ImVec2(c.x + 7, c.y + 3), colour, 1.5f, 0, w);
            draw.AddLine(ImVec2(c.x, c.y + 3), ImVec2(c.x, c.y + 6), colour, w);
            draw.AddLine(ImVec2(c.x - 4, c.y + 6.5f), ImVec2(c.x + 4, c.y + 6.5f), colour, w);
            break;
        case BarToggle::Quality:
            draw.AddLine(ImVec2(c.x - 7, c.y - 3), ImVec2(c.x + 7, c.y - 3), colour, w);
            draw.AddLine(ImVec2(c.x - 7, c.y + 3), ImVec2(c.x + 7, c.y + 3), colour, w);
            draw.AddCircleFilled(ImVec2(c.x - 2.5f, c.y - 3), 2.2f, colour);
            draw.AddCircleFilled(ImVec2(c.x + 3, c.y + 3), 2.2f, colour);
            break;
        case BarToggle::Sound: {
            // The loudspeaker's outline, from its upper left corner round by the cone to the lower
            // left; the closed flag joins the last point to the first.
            const ImVec2 body[] = {ImVec2(c.x - 7, c.y - 2.5f), ImVec2(c.x - 4, c.y - 2.5f), ImVec2(c.x, c.y - 6),
                                   ImVec2(c.x, c.y + 6),        ImVec2(c.x - 4, c.y + 2.5f), ImVec2(c.x - 7, c.y + 2.5f)};
            draw.AddPolyline(body, 6, colour, ImDrawFlags_Closed, w);
            if (on) {
                // Angles run from the positive x axis, so -0.8 to 0.8 radians is a bow of about 92
                // degrees open to the left. PathStroke empties the path, which keeps the two bows
                // from being joined by a line.
                draw.PathArcTo(ImVec2(c.x, c.y), 4.0f, -0.8f, 0.8f, 8);
                draw.PathStroke(colour, 0, w);
                draw.PathArcTo(ImVec2(c.x, c.y), 7.0f, -0.8f, 0.8f, 10);
                draw.PathStroke(colour, 0, w);
            }
            break;
        }
        case BarToggle::Microphone: {
            // The rounding of 2.5 is half the width of 5, which makes both ends half circles.
            draw.AddRect(ImVec2(c.x - 2.5f, c.y - 7), ImVec2(c.x + 2.5f, c.y + 2), colour, 2.5f, 0, w);
            std::vector<ImVec2> arc;
            for (const auto& [x, y] : arc_points(c.x, c.y, 0, 12)) arc.emplace_back(x, y);
            draw.AddPolyline(arc.data(), static_cast<int>(arc.size()), colour, 0, w);
            draw.AddLine(ImVec2(c.x, c.y + 4.5f), ImVec2(c.x, c.y + 7), colour, w);
            break;
        }
    }
}

// `which` is the index window_buttons counts with: 0, 1, and anything else for close. Only the
// close icon changes under the pointer, because its background turns red.
void draw_window_button_icon(ImDrawList& draw, int which, ImVec2 c, bool maximised, bool hovered) {
    switch (which) {
        case 0:  // minimise
            draw.AddLine(ImVec2(c.x - 5, c.y + 0.5f), ImVec2(c.x + 5, c.y + 0.5f), kBarIcon, 1.0f);
            break;
        case 1:  // maximise or restore
            if (!maximised) {
                draw.AddRect(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), kBarIcon, 0.0f, 0, 1.0f);
            } else {
                // The front square whole, then only the top and right sides of one shifted 2
                // points right and 2 up, so that it seems to lie behind.
                draw.AddRect(ImVec2(c.x - 5, c.y - 3), ImVec2(c.x + 3, c.y + 5), kBarIcon, 0.0f, 0, 1.0f);
                draw.AddLine(ImVec2(c.x - 3, c.y - 5), ImVec2(c.x + 5, c.y - 5), kBarIcon, 1.0f);
                draw.AddLine(ImVec2(c.x + 5, c.y - 5), ImVec2(c.x + 5, c.y + 3), kBarIcon, 1.0f);
            }
            break;
        default: {  // close
            const ImU32 colour = hovered ? kBarWhite : kBarIcon;
            draw.AddLine(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), colour, 1.0f);
            draw.AddLine(ImVec2(c.x - 5, c.y + 5), ImVec2(c.x + 5, c.y - 5), colour, 1.0f);
            break;
        }
    }
}

void window_buttons(SessionView& view, const PointRect& bar, const PanelFrame& frame, ImDrawList& draw) {
    static const char* const kIds[] = {"session-minimise", "session-maximise", "session-close"};
    // The last point of the bar's height is left out, since the dividing line is drawn there
    // before the buttons and a hover fill would cover it.
    const float bottom = bar.bottom - 1.0f;
    for (int which = 0; which < 3; ++which) {
        // Counts from the right edge. With bar.right at 1000, minimise spans 862 to 908, maximise
        // 908 to 954 and close 954 to 1000.
        const float right = bar.right - static_cast<float>(2 - which) * kBarWindowButtonWidth;
        const PointRect r{right - kBarWindowButtonWidth, bar.top, right, bottom};
        bool hovered = false;
        const bool clicked = bar_button_at(kIds[which], r, hovered);
        // The fill has to come before the icon, as later shapes in a draw list cover earlier ones.
        if (hovered) draw.AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), which == 2 ? kBarCloseHover : kBarButtonHover);
        draw_window_button_icon(draw, which, bar_centre_of(r), frame.maximised, hovered);
        if (!clicked) continue;
        // Minimise and maximise act on the window at once. Close only leaves a mark in the view,
        // the same one that the full-screen "Put away" button and the menu's PutAway leave.
        if (which == 0) frame.window.minimise();
        else if (which == 1) frame.window.set_maximised(!frame.maximised);
        else view.close_mark = true;
    }
}

void draw_more_icon(ImDrawList& draw, ImVec2 c) {
    for (const float dx : {-10.5f, -5.0f, 0.5f}) draw.AddCircleFilled(ImVec2(c.x + dx, c.y), 1.8f, kBarDots);
    const ImVec2 chevron[] = {ImVec2(c.x + 5.5f, c.y - 1.5f), ImVec2(c.x + 8.0f, c.y + 1.5f), ImVec2(c.x + 10.5f, c.y - 1.5f)};
    draw.AddPolyline(chevron, 3, kBarDots, 0, 1.6f);
}

// Displays and quality only open or shut their overlays; sound and microphone change the session
// itself.
void bar_click_toggle(SessionView& view, BarToggle toggle) {
    switch (toggle) {
        case BarToggle::Displays: view.overlays.displays_open = !view.overlays.displays_open; break;
        case BarToggle::Quality: view.overlays.quality_open = !view.overlays.quality_open; break;
        case BarToggle::Sound:
            // The choice is flipped before apply_sound, which is handed nothing but the view and
            // so has no other way to learn the new state from here.
            view.choices.sound = !view.choices.sound;
            apply_sound(view);
            view.pending.sound_group = true;
            break;
        case BarToggle::Microphone: switch_microphone(view, !view.recorder.has_value()); break;
    }
}

void draw_full_screen_icons(ImDrawList& draw, const PointRect& exit, const PointRect& put_away) {
    const ImVec2 c = bar_centre_of(exit);
    constexpr float a = 6.0f;
    constexpr float l = 3.5f;
    for (const float sx : {-1.0f, 1.0f}) {
        for (const float sy : {-1.0f, 1.0f}) {
            // The signs pick one of four corners, and the mark runs from it towards the middle
            // along both sides. For sx = sy = -1 the corner is at (-6, -6) from the centre and the
            // ends are at (-6, -2.5) and (-2.5, -6).
            const ImVec2 corner(c.x + sx * a, c.y + sy * a);
            const ImVec2 mark[] = {ImVec2(corner.x, corner.y - sy * l), corner, ImVec2(corner.x - sx * l, corner.y)};
            draw.AddPolyline(mark, 3, kBarIcon, 0, 1.6f);
        }
    }
    const ImVec2 p = bar_centre_of(put_away);
    draw.AddRect(ImVec2(p.x - 9, p.y - 6.5f), ImVec2(p.x + 9, p.y + 6.5f), kBarIcon, 2.0f, 0, 1.5f);
    draw.AddRectFilled(ImVec2(p.x + 1, p.y + 0.5f), ImVec2(p.x + 7, p.y + 4.5f), kBarIcon);
}

// The views point at string literals, so they stay valid for as long as the program runs. A value
// outside the enumeration gives an empty one.
std::string_view bar_mapping_notice(KeyMapping mapping) {
    switch (mapping) {
        case KeyMapping::Shortcuts: return "Keys by shortcut: Ctrl is ⌘, so Ctrl+C copies on the Mac.";
        case KeyMapping::Literal: return "Keys as labelled: Ctrl is ⌃, Alt ⌥, Windows ⌘.";
        case KeyMapping::Position: return "Keys in their order: Ctrl, Windows, Alt are ⌃, ⌥, ⌘ on the Mac.";
    }
    return {};
}

// Queues one key change as given, past the key state and its mapping. `modifiers` is the whole
// mask that goes with the event, not the change in it.
void bar_queue_key(ClientSession& session, std::uint16_t usage, bool down, std::uint32_t modifiers) {
    const protocol::KeyEvent key{.usage = usage, .down = down, .modifiers = modifiers};
    session.queue_control(key);
}

// Looks through the frame's own input events rather than ImGui's key state. Only a press counts,
// so letting go of an Escape pressed earlier does not close the menu.
bool bar_escape_in(const platform::FrameInput& input) {
    return std::ranges::any_of(input.events, [](const platform::InputEvent& event) {
        const auto* key = std::get_if<platform::input::Key>(&event);
        return key && key->key == platform::KeyName::Escape && key->pressed;
    });
}

// The session menu in its frame, opening below the "More" button in a window and above it in
// full screen; the rows clicked are appended to `actions`.
void open_session_menu(SessionView& view, const PointRect& more, const PanelFrame& frame, bool more_hovered,
                  std::vector<SessionMenuAction>& actions) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 anchor = frame.full_screen ? ImVec2(more.right, more.top - kBarMenuGap) : ImVec2(more.right, more.bottom + kBarMenuGap);
    // The pivot says which corner of the menu sits on the anchor: the top right in a window, so it
    // grows down and left, and the bottom right in full screen, so it grows up and left. It is set
    // in every frame, so the menu follows the button when the bar changes size.
    ImGui::SetNextWindowPos(anchor, ImGuiCond_Always, frame.full_screen ? ImVec2(1, 1) : ImVec2(1, 0));
    // The menu is an ordinary window dressed as a popup. Begin reads these styles, so they are
    // pushed before it, and the pops after End have to match them in number: two variables and one
    // colour.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, style.Colors[ImGuiCol_PopupBg]);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, style.PopupRounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, style.PopupBorderSize);
    ImGui::Begin(kSessionMenuWindow, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing);
    // Position and size belong to the current window, so they are read before End.
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    // The welcome is looked into only once the session is known to be live.
    const bool mac_host = session_live(view) && view.welcome->platform == "macos";
    draw_session_menu(actions, view,
                      MenuContext{.full_screen = frame.full_screen, .mac_host = mac_host, .key_mapping = view.choices.key_mapping});
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool in_menu = mouse.x >= pos.x && mouse.x < pos.x + size.x && mouse.y >= pos.y && mouse.y < pos.y + size.y;
    // As this is no ImGui popup, a click elsewhere has to be noticed by hand. A press on "More" is
    // left out: it would close the menu, and the release, on which the button reports its click,
    // would open it again.
    const bool outside_click = ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !in_menu && !more_hovered;
    // Choosing a row closes the menu as well; the caller still carries out what is in `actions`.
    if (outside_click || bar_escape_in(frame.input) || !actions.empty()) view.overlays.menu_open = false;
}

}  // namespace

std::string title_bar_label(SessionView& view, SteadyTime now) {
    // A notice comes before everything else, so it is shown even when the session has ended or the
    // host has not yet introduced itself.
    if (auto notice = shown_notice(view, now)) return std::move(*notice);
    if (view.ended || !view.welcome) return {};
    const std::string& name = view.welcome->host_name;
    // With one display the host's name says enough. With two or more, a host "studio" whose
    // current display is "Left" gives "studio · Left".
    if (!view.displays || view.displays->displays.size() < 2) return name;
    std::string display;
    for (const auto& info : view.displays->displays) {
        if (info.id == view.displays->current) display = info.name;
    }
    return fmt::format("{} · {}", name, display);
}

void carry_out_menu_action(SessionView& view, const SessionMenuAction& action, const PanelFrame& frame,
                           bool& disconnect) {
    // The client session has to exist for every action, even those that send nothing, since it is
    // dereferenced before the action is looked at.
    ClientSession& session = *view.client_session;
    SessionChoices& choices = view.choices;
    // One lambda for each kind of action. std::visit has to be able to call the visitor for every
    // alternative, so a new action without a handler does not compile.
    std::visit(
        Overloaded{
            [&](const act::ToggleDataSaver&) {
                // The flip comes first, so that the message to the host and the notice both carry
                // the new value.
                choices.data_saver = !choices.data_saver;
                session.queue_control(protocol::DataSaver{choices.data_saver});
                view.pending.sound_group = true;
                show_notice(view, choices.data_saver
                                      ? std::string_view("The data saver is on: a smaller picture, fewer frames, less sound.")
                                      : std::string_view("The data saver is off."));
            },
            [&](const act::ToggleStatistics&) { view.overlays.stats_shown = !view.overlays.stats_shown; },
            [&](const act::ZoomBy& zoom) {
                // Without the "region" feature the zoom stays as it is and the user is told why.
                if (!session_live(view) || !host_offers(view, "region")) {
                    show_notice(view, std::string_view("This host cannot send part of its display."));
                    return;
                }
                // `s` is the share of each side of the display in view, so the first point is the
                // middle of what is shown. At zoom 2 with x at 0.25, s is 0.5 and the middle is
                // 0.25 + 0.25 = 0.5.
                const double s = 1.0 / view.view.zoom;
                view_zoom_by(view.view, zoom.steps, Point{view.view.x + 0.5 * s, view.view.y + 0.5 * s}, Point{0.5, 0.5});
            },
            [&](const act::ShowWholeDisplay&) { view.view = ZoomView{}; },
            [&](const act::ToggleMouseCapture&) { set_mouse_capture(view, frame.window, !view.input.mouse_captured); },
            [&](const act::ToggleGameMouseCapture&) {
                choices.capture_for_games = !choices.capture_for_games;
                // Turning the choice off also lets go of a mouse that was captured for a game. A
                // capture not marked that way stays.
                if (!choices.capture_for_games && view.input.mouse_captured && view.input.captured_for_game) {
                    set_mouse_capture(view, frame.window, false);
                }
                view.pending.sound_group = true;
                show_notice(view, choices.capture_for_games
                                      ? std::string_view("The mouse is captured by itself while a game hides the pointer.")
                                      : std::string_view("The mouse is no longer captured for games."));
            },
            [&](const act::ToggleSystemShortcuts&) { set_system_keys(view, !view.keys.system_keys); },
            [&](const act::ToggleFullScreen&) { frame.window.set_full_screen(!frame.full_screen); },
            [&](const act::ToggleVirtualDisplay&) {
                choices.virtual_display = !choices.virtual_display;
                session.queue_control(protocol::VirtualDisplayState{.enabled = choices.virtual_display, .reason = std::nullopt});
                view.pending.virtual_display = true;
            },
            [&](const act::ToggleHdr&) {
                choices.hdr = !choices.hdr;
                session.queue_control(protocol::Hdr{choices.hdr});
                view.pending.hdr = true;
            },
            [&](const act::OpenPictureQuality&) { view.overlays.quality_open = true; },
            [&](const act::OpenWindowsList&) {
                // The former list and its selection go before the new list is asked for, so the
                // panel does not open on old rows or keep a choice among them.
                view.windows.reset();
                view.overlays.windows_selected.reset();
                view.overlays.windows_open = true;
                session.queue_control(protocol::ListWindows{});
            },
            [&](const act::SetKeyMapping& set) {
                // Picking the mapping already in use does nothing, so no held key is let go and no
                // notice appears.
                if (set.mapping == choices.key_mapping) return;
                // Held input is released while the old mapping and key state still stand; after
                // the reset below, the record of what was held would be gone. The reset passes
                // mac_host back unchanged, so only the mapping differs.
                release_all_input(view.input, session);
                choices.key_mapping = set.mapping;
                key_state_reset(view.input.keys, view.input.keys.mac_host, set.mapping);
                view.pending.key_mapping = true;
                show_notice(view, bar_mapping_notice(set.mapping));
            },
            [&](const act::TapSystemKey&) {
                // The key state's clock is brought up to date first, because the tap below is
                // given only the state and takes no time of its own.
                view.input.keys.now_ms = input_clock_ms(view.input);
                for (const KeyChange& change : key_state_tap_system_key(view.input.keys)) {
                    bar_queue_key(session, change.usage, change.down, change.modifiers);
                }
            },
            [&](const act::SendCtrlAltDel&) {
                struct Step {
                    std::uint16_t usage;
                    bool down;
                    std::uint32_t modifiers;
                };
                // Each mask is the state after its step: 2 with the first key down, 6 with the
                // second as well, then back to 2 and 0 as they are released in reverse order.
                // Every press has its release, so no key stays down on the host.
                static constexpr Step kSteps[] = {{0xE0, true, 2}, {0xE2, true, 6},  {0x4C, true, 6},
                                                  {0x4C, false, 6}, {0xE2, false, 2}, {0xE0, false, 0}};
                for (const Step& step : kSteps) bar_queue_key(session, step.usage, step.down, step.modifiers);
                show_notice(view, std::string_view("Ctrl+Alt+Del sent."));
            },
            [&](const act::RefreshPicture&) { session.ask_for_keyframe(); },
            [&](const act::PutAway&) { view.close_mark = true; },
            [&](const act::Disconnect&) { disconnect = true; },
        },
        action);
}

// Draws into the current ImGui window, so it has to be called between that window's Begin and End.
// True only in the frame in which Disconnect was chosen from the menu.
bool draw_title_bar(SessionView& view, const PointRect& bar, const PanelFrame& frame) {
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    // The height of the controls, 5 points clear of the bar above and below within limits: a bar
    // of 36 gives 26, one of 30 gives 24 and one of 48 gives 30.
    const float s = std::clamp(bar.height() - 10.0f, 24.0f, 30.0f);
    const float cy = (bar.top + bar.bottom) / 2.0f;
    const bool windowed = !frame.full_screen;

    draw.AddRectFilled(ImVec2(bar.left, bar.top), ImVec2(bar.right, bar.bottom), kBarBarFill);
    // The line lies on the side facing the picture, below the bar in a window and above it in full
    // screen. The half point keeps its full width inside the bar.
    const float line_y = windowed ? bar.bottom - 0.5f : bar.top + 0.5f;
    draw.AddLine(ImVec2(bar.left, line_y), ImVec2(bar.right, line_y), kBarBarLine, 1.0f);

    if (windowed) window_buttons(view, bar, frame, draw);

    // "More".
    const float room_right = windowed ? bar.right - kBarWindowButtonsRoom : bar.right;
    // In a window with bar.right at 1000, the room ends at 856, the centre is at 818 and the
    // button spans 792 to 844.
    const PointRect more = bar_centred(room_right - kBarMoreFromRight, cy, kBarMoreWidth, s);
    bool more_hovered = false;
    // The click is handled before the fill is drawn, so the button's colour and the menu at the
    // end of this function follow it in the same frame.
    if (bar_button_at(kSessionMenuButton, more, more_hovered)) view.overlays.menu_open = !view.overlays.menu_open;
    draw.AddRectFilled(ImVec2(more.left, more.top), ImVec2(more.right, more.bottom),
                       view.overlays.menu_open ? kBarMoreOpen : (more_hovered ? kBarMoreHover : kBarPillFill), s / 2.0f);
    draw_more_icon(draw, bar_centre_of(more));
    bar_tooltip(more_hovered, "More");

    // The toggles.
    const std::vector<ToggleButton> toggles = toggle_buttons(view);
    const float step = s + 4.0f;
    const float row_right = more.left - kBarRowGap;
    // The extra 8 points are 4 at each end. With s = 30 the step is 34, so four toggles take 4 *
    // 34 + 8 = 144 points and the first centre lies 17 + 4 = 21 from the row's left end.
    const float row_left = row_right - static_cast<float>(toggles.size()) * step - 8.0f;
    // The left end of the controls placed so far. It stays at "More" when there are no toggles,
    // and the label is cut off before it.
    float leftmost = more.left;
    if (!toggles.empty()) {
        leftmost = row_left;
        draw.AddRectFilled(ImVec2(row_left, cy - s / 2.0f), ImVec2(row_right, cy + s / 2.0f), kBarPillFill, s / 2.0f);
    }
    for (std::size_t i = 0; i < toggles.size(); ++i) {
        const ToggleButton& toggle = toggles[i];
        const float cx = row_left + static_cast<float>(i) * step + step / 2.0f + 4.0f;
        const float radius = s / 2.0f - 1.0f;
        bool hovered = false;
        const bool clicked = bar_button_at(toggle.id, bar_centred(cx, cy, 2 * radius, 2 * radius), hovered);
        if (toggle.on) {
            // Being on wins over hovering, so a toggle that is on looks the same under the
            // pointer.
            draw.AddCircleFilled(ImVec2(cx, cy), radius, toggle.toggle == BarToggle::Microphone ? kBarMicrophoneOn : kBarToggleOn);
        } else if (hovered) {
            draw.AddCircleFilled(ImVec2(cx, cy), radius, kBarToggleHover);
        }
        draw_toggle_icon(draw, toggle.toggle, ImVec2(cx, cy), toggle.on);
        bar_tooltip(hovered, toggle.bar_tooltip);
        if (clicked) bar_click_toggle(view, toggle.toggle);
    }

    if (!windowed) {
        // The offsets run to the centres. With s = 30 each button is 36 wide, which leaves 26 - 18
        // = 8 points before the row and 22 - 18 = 4 between the two.
        const PointRect exit = bar_centred(leftmost - 26.0f, cy, s + 6.0f, s);
        const PointRect put_away = bar_centred(exit.left - 22.0f, cy, s + 6.0f, s);
        bool exit_hovered = false;
        bool put_away_hovered = false;
        if (bar_button_at("session-exit-full-screen", exit, exit_hovered)) frame.window.set_full_screen(false);
        if (bar_button_at("session-put-away", put_away, put_away_hovered)) view.close_mark = true;
        if (exit_hovered) draw.AddRectFilled(ImVec2(exit.left, exit.top), ImVec2(exit.right, exit.bottom), kBarMoreHover, 6.0f);
        if (put_away_hovered) {
            draw.AddRectFilled(ImVec2(put_away.left, put_away.top), ImVec2(put_away.right, put_away.bottom), kBarMoreHover, 6.0f);
        }
        draw_full_screen_icons(draw, exit, put_away);
        bar_tooltip(exit_hovered, "Exit full screen (Ctrl+Alt+F)");
        bar_tooltip(put_away_hovered, "Put away in the corner (Ctrl+Alt+W)");
        leftmost = put_away.left;
    }

    // The label, clipped before the controls.
    const std::string label = frame.text.shown(title_bar_label(view, std::chrono::steady_clock::now()));
    // Asks for the font by size, and the same size goes into measuring and drawing; if the two
    // differed, the label would sit off the middle.
    ImFont* font = frame.text.font_at(FontFamily::Proportional, kBarLabelSize);
    const ImVec2 extent = font->CalcTextSizeA(kBarLabelSize, FLT_MAX, 0.0f, label.c_str());
    // A long label is cut 8 points before the controls. The maximum keeps the clip's right side
    // from falling left of its left side when the bar is too narrow for them.
    const ImVec4 clip(bar.left, bar.top, std::max(bar.left, leftmost - 8.0f), bar.bottom);
    draw.AddText(font, kBarLabelSize, ImVec2(bar.left + kBarLabelInset, cy - extent.y / 2.0f), kBarLabelColour, label.c_str(),
                 nullptr, 0.0f, &clip);

    // The drag area comes after the buttons, which therefore take the pointer first.
    if (windowed) {
        ImGui::SetCursorScreenPos(ImVec2(bar.left, bar.top));
        ImGui::InvisibleButton(kTitleBarDragArea, ImVec2(std::max(bar.width(), 1.0f), std::max(bar.height(), 1.0f)));
        // The double click is tested first, so it never starts a drag. The pointer has to move 2
        // points before a drag begins, which lets a plain click with a slight tremor pass.
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            frame.window.set_maximised(!frame.maximised);
        } else if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f)) {
            // The window manager follows the pointer from here until the button goes up; the
            // toolkit no longer sees the button, so the drag ends here too.
            frame.window.begin_drag();
            ImGui::ClearActiveID();
        }
    }

    bool disconnect = false;
    if (!view.overlays.menu_open) return false;
    std::vector<SessionMenuAction> actions;
    open_session_menu(view, more, frame, more_hovered, actions);
    // The menu's window has ended by now, so an action may change the view or the window without
    // disturbing its drawing. Only Disconnect writes to the flag, so a later action cannot clear
    // it.
    for (const SessionMenuAction& action : actions) carry_out_menu_action(view, action, frame, disconnect);
    return disconnect;
}

}  // namespace corvane::client
