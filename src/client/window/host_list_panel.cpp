#include "window/host_list_panel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "corvane/base/utf8.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

constexpr float kRowWidth = 360.0f;
constexpr float kConnectWidth = 280.0f;
constexpr float kForgetWidth = 70.0f;
constexpr float kFieldWidth = 440.0f;
const ImVec4 kStatusColour(230 / 255.0f, 170 / 255.0f, 90 / 255.0f, 1.0f);

float to_32nds(float points) { return std::round(points * 32.0f) / 32.0f; }

// Moves the cursor so that an item `width` points wide is centred in the window's width.
void centre_next(float width) {
    const float available = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, to_32nds((available - width) / 2.0f)));
}

// The text's lines as the column shows them: broken at line feeds, and between words where a
// line would be wider than `width` (a word wider than that on a line of its own).
std::vector<std::string_view> wrapped_lines(std::string_view text, float width) {
    const ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t feed = std::min(text.find('\n', start), text.size());
        std::string_view rest = text.substr(start, feed - start);
        do {
            const char* begin = rest.data();
            const char* stop = font->CalcWordWrapPositionA(scale, begin, begin + rest.size(), width);
            if (stop == begin && !rest.empty()) stop = begin + decode_utf8(rest, 0).length;
            std::string_view line(begin, static_cast<std::size_t>(stop - begin));
            while (!line.empty() && blank(line.back())) line.remove_suffix(1);
            lines.push_back(line);
            rest.remove_prefix(static_cast<std::size_t>(stop - begin));
            while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        } while (!rest.empty());
        start = feed + 1;
    }
    return lines;
}

// Centred in the column, each line on its own, wrapped at the column's width, then put in the
// order it is drawn.
void centred_text(const TextStyles& styles, std::string_view text, ImFont* font = nullptr) {
    if (font) ImGui::PushFont(font);
    for (const std::string_view line : wrapped_lines(text, ImGui::GetContentRegionAvail().x)) {
        const std::string shown = styles.shown(line);
        centre_next(ImGui::CalcTextSize(shown.c_str()).x);
        ImGui::TextUnformatted(shown.c_str());
    }
    if (font) ImGui::PopFont();
}

void centred_coloured_text(const TextStyles& styles, std::string_view text, const ImVec4& colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    centred_text(styles, text);
    ImGui::PopStyleColor();
}

void weak_text(const TextStyles& styles, std::string_view text) {
    centred_coloured_text(styles, text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
}

bool centred_button(const TextStyles& styles, std::string_view id, std::string_view caption) {
    const auto& style = ImGui::GetStyle();
    const std::string shown = styles.shown(caption);
    centre_next(ImGui::CalcTextSize(shown.c_str()).x + style.FramePadding.x * 2);
    return text_button(id, shown);
}

std::string_view platform_mark(const HostEntry& entry) {
    if (entry.platform == "windows") return " (PC)";
    if (entry.platform == "macos") return " (Mac)";
    return "";
}

// The byte offsets at which the text's characters end.
std::vector<std::size_t> character_ends(std::string_view text) {
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < text.size();) {
        at += decode_utf8(text, at).length;
        ends.push_back(at);
    }
    return ends;
}

// "Connect to {}{}" with the shown name and the platform mark, as drawn. A caption wider than
// `room` keeps the mark and the longest start of the name (whole characters, cut in the text's
// own order, so that a right-to-left name loses its end too) that fits with "…" after it.
std::string connect_caption(const TextStyles& text, const HostEntry& entry, float room) {
    const std::string_view name = display_name(entry);
    const std::string_view mark = platform_mark(entry);
    const auto fits = [&](const std::string& caption) { return ImGui::CalcTextSize(caption.c_str()).x <= room; };
    std::string caption = text.shown(fmt::format("Connect to {}{}", name, mark));
    if (fits(caption)) return caption;
    const auto cut = [&](std::size_t bytes) {
        std::string_view start = name.substr(0, bytes);
        while (!start.empty() && (start.back() == ' ' || start.back() == '\t')) start.remove_suffix(1);
        return text.shown(fmt::format("Connect to {}\u2026{}", start, mark));
    };
    const std::vector<std::size_t> ends = character_ends(name);
    // How many characters of the name fit: at least none.
    std::size_t low = 0;
    std::size_t high = ends.size();
    while (low < high) {
        const std::size_t count = (low + high + 1) / 2;
        if (fits(cut(ends[count - 1]))) low = count;
        else high = count - 1;
    }
    return cut(low == 0 ? 0 : ends[low - 1]);
}

// A turning arc, as long as the screen shows it.
void spinner(float radius) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float available = ImGui::GetContentRegionAvail().x;
    const ImVec2 centre(at.x + available / 2.0f, at.y + radius);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const float start = static_cast<float>(std::fmod(seconds * 4.0, 2.0 * std::numbers::pi));
    auto* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + static_cast<float>(std::numbers::pi) * 1.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 3.0f);
    ImGui::Dummy(ImVec2(available, radius * 2.0f));
}

}  // namespace

void draw_host_row(HostListPanel& panel, const HostEntry& entry, const TextStyles& text) {
    const float available = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, to_32nds((available - kRowWidth) / 2.0f)));
    const float room = kConnectWidth - ImGui::GetStyle().FramePadding.x * 2.0f;
    if (fixed_size_button(kConnectButton, connect_caption(text, entry, room), kConnectWidth)) panel.connect = entry;
    ImGui::SameLine();
    if (fixed_size_button(kForgetButton, "Forget", kForgetWidth)) panel.forget = entry.host_id;
}

void draw_host_list(HostListPanel& panel, const TextStyles& text) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + to_32nds(ImGui::GetContentRegionAvail().y * 0.18f));
    centred_text(text, "Corvane", text.font(TextStyle::Heading));
    ImGui::Dummy(ImVec2(0, 18));
    // Above the hosts, where it is seen however long their list is, with the host it is about.
    if (panel.status) {
        if (panel.status_host) centred_coloured_text(text, *panel.status_host, kStatusColour);
        centred_coloured_text(text, *panel.status, kStatusColour);
        ImGui::Dummy(ImVec2(0, 18));
    }
    for (std::size_t i = 0; i < panel.hosts.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        draw_host_row(panel, panel.hosts[i], text);
        ImGui::PopID();
        ImGui::Dummy(ImVec2(0, 6));
    }
    ImGui::Dummy(ImVec2(0, 16));
    centred_text(text, "Pair with a host: paste the corvane://pair link it shows.");
    ImGui::Dummy(ImVec2(0, 6));
    centre_next(kFieldWidth);
    ImGui::SetNextItemWidth(kFieldWidth);
    ImGui::InputTextWithHint("##pairing", "corvane://pair?...", &panel.input);
    // Pasted text is drawn as it stands, in any script.
    text.note(panel.input);
    ImGui::Dummy(ImVec2(0, 6));
    const bool blank = trim_unicode_white_space(panel.input).empty();
    ImGui::BeginDisabled(blank);
    // Greyed out, and inert however it is reached (the toolkit still activates a greyed button
    // remotely).
    if (centred_button(text, kPairButton, "Pair") && !blank) panel.pair = panel.input;
    ImGui::EndDisabled();
    if (panel.update_line) {
        ImGui::Dummy(ImVec2(0, 18));
        if (panel.update_line->actionable) {
            if (centred_button(text, kUpdateButton, panel.update_line->text)) panel.update_act = true;
        } else {
            weak_text(text, panel.update_line->text);
        }
    }
    ImGui::Dummy(ImVec2(0, 18));
    weak_text(text, panel.version_line);
}

void draw_pairing_status(PairingStatusPanel& panel, const TextStyles& text) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + to_32nds(ImGui::GetContentRegionAvail().y * 0.30f));
    centred_text(text, panel.heading, text.font(TextStyle::Heading));
    if (panel.code) {
        ImGui::Dummy(ImVec2(0, 14));
        centred_text(text, "The host should show the same code:");
        centred_text(text, *panel.code, text.font_at(FontFamily::Monospace, 40.0f));
    }
    ImGui::Dummy(ImVec2(0, 14));
    spinner(10.0f);
    panel.cancel = false;
    if (panel.cancellable) {
        ImGui::Dummy(ImVec2(0, 14));
        panel.cancel = centred_button(text, kCancelButton, "Cancel");
    }
}

void draw_paired_device_row(const hosting::HostDevice& device, const TextStyles& text, float width) {
    const std::string name = text.shown(device.name);
    ImGui::TextUnformatted(name.c_str());
    if (!device.paired) return;
    const std::string paired = text.shown(fmt::format("paired {}", *device.paired));
    const float beside = ImGui::CalcTextSize(name.c_str()).x + ImGui::GetStyle().ItemSpacing.x +
                         ImGui::CalcTextSize(paired.c_str()).x;
    if (beside <= width) ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(paired.c_str());
    ImGui::PopStyleColor();
}

namespace {

const char* remove_caption(const RemoveDeviceButton& button) {
    return button.armed == button.device.device_id ? "Remove for good?" : "Remove";
}

}  // namespace

float remove_device_button_width(const RemoveDeviceButton& button) {
    return ImGui::CalcTextSize(remove_caption(button)).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

void draw_remove_device_button(RemoveDeviceButton& button) {
    const bool armed_here = button.armed == button.device.device_id;
    // One id for both captions, so that the armed button is the same item as before.
    const auto label = fmt::format("{}###remove", remove_caption(button));
    const bool clicked = ImGui::Button(label.c_str());
    if (!button.may_manage && ImGui::IsItemHovered()) ImGui::SetTooltip("polkit asks for an administrator first");
    if (!clicked) return;
    if (armed_here) {
        button.armed.reset();
        button.remove = button.device.device_id;
        return;
    }
    button.armed = button.device.device_id;
}

}  // namespace corvane::client
