/*
 * Draws the body of the picture quality window with ImGui and edits a QualityChoices in place.
 * draw_picture_quality lays out a title with a Done button, rows of a label and a control, and a
 * closing note, and the row functions write a changed value straight back into the choices.
 * Nothing is kept here between frames, so the caller holds the choices and acts on the done flag.
 * Bitrates are held in bits per second while the slider moves over indexes of BITRATE_STEPS, and
 * nearest_bitrate_step leads from one to the other.
 */
#include "window/quality_window.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "window/session_menu.hpp"

namespace corvane::client {

namespace {

constexpr float kQualityBodyWidth = 400.0f;
constexpr float kQualityFirstColumn = 90.0f;
constexpr float kQualityColumnGap = 16.0f;
constexpr float kQualityRowGap = 10.0f;
constexpr float kQualityTitleSize = 15.0f;
constexpr float kQualityNoteSize = 12.5f;
constexpr std::uint32_t kQualityFrameRates[] = {15, 24, 30, 45, 60, 90, 120};
const ImU32 kQualityNoteColour = IM_COL32(0xA0, 0xA0, 0xA0, 255);

// Text at a size of its own, taking its room in the layout.
void quality_text(float size, ImU32 colour, const std::string& text) {
    // The draw list paints without moving the layout cursor, so the Dummy of the text's extent is
    // what keeps the next item from landing on top of it.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImFont* font = ImGui::GetFont();
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
    ImGui::GetWindowDrawList()->AddText(font, size, at, colour, text.c_str());
    ImGui::Dummy(extent);
}

// The first cell of a grid row, and the place of its second.
void quality_grid_row(const char* label) {
    // SameLine continues from an item before it, so an empty label still lays a tiny Dummy. The
    // second cell starts 90 + 16 = 106 units right of the row's start, whatever the label's width.
    const float x = ImGui::GetCursorPosX();
    if (*label) ImGui::TextUnformatted(label);
    else ImGui::Dummy(ImVec2(1, 1));
    ImGui::SameLine(x + kQualityFirstColumn + kQualityColumnGap);
}

void picture_quality_title(QualityChoices& choices) {
    const float start = ImGui::GetCursorPosX();
    quality_text(kQualityTitleSize, IM_COL32_WHITE, "Picture Quality");
    // The button's width has to be known before it is drawn to align it right: with 400 units of
    // room and a button of 40, it starts at 360.
    const float done_width = ImGui::CalcTextSize("Done").x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SameLine(start + std::max(ImGui::GetContentRegionAvail().x, kQualityBodyWidth) - done_width);
    if (ImGui::Button("Done")) choices.done = true;
}

// Both entries show one optional: empty selects "Automatic", a value selects "Chosen". Each is
// given its text's size, as a Selectable would otherwise span the rest of the row.
void bitrate_mode_row(QualityChoices& choices) {
    if (ImGui::Selectable("Automatic", !choices.bitrate.has_value(), 0, ImGui::CalcTextSize("Automatic"))) {
        choices.bitrate.reset();
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("The host reckons it from the picture's size.");
    ImGui::SameLine();
    // Only a change from "Automatic" sets a value, so clicking "Chosen" again keeps the slider's
    // bitrate. A current bitrate of 10,400,000 starts it at 10,000,000.
    if (ImGui::Selectable("Chosen", choices.bitrate.has_value(), 0, ImGui::CalcTextSize("Chosen")) && !choices.bitrate) {
        choices.bitrate = BITRATE_STEPS[nearest_bitrate_step(choices.current_bitrate)];
    }
}

// Needs a bitrate to be set. One that lies between steps is shown as its nearest step and replaced
// only when the slider moves.
void bitrate_slider(QualityChoices& choices) {
    int index = static_cast<int>(nearest_bitrate_step(*choices.bitrate));
    ImGui::SetNextItemWidth(200.0f);
    if (ImGui::SliderInt("##bitrate", &index, 0, static_cast<int>(BITRATE_STEPS.size()) - 1, "")) {
        // ImGui lets a value typed into a slider pass its ends, so the index is clamped before it
        // reaches the array; 19 is the last of the 20 steps.
        choices.bitrate = BITRATE_STEPS[static_cast<std::size_t>(std::clamp(index, 0, 19))];
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(bitrate_text(BITRATE_STEPS[static_cast<std::size_t>(std::clamp(index, 0, 19))]).c_str());
}

void resolution_slider(QualityChoices& choices) {
    // The slider counts in fives, which keeps the result on a multiple of 5: positions 5 to 20 are
    // 25 to 100 percent, and 85 percent is position 17.
    int value = static_cast<int>(choices.resolution / 5);
    ImGui::SetNextItemWidth(200.0f);
    if (ImGui::SliderInt("##resolution", &value, 5, 20, "")) {
        choices.resolution = static_cast<std::uint32_t>(std::clamp(value, 5, 20)) * 5;
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(fmt::format("{} %", choices.resolution).c_str());
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Of this window's pixels, each way.");
}

void frame_rate_choices(QualityChoices& choices) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, ImGui::GetStyle().ItemSpacing.y));
    bool first = true;
    for (const std::uint32_t rate : kQualityFrameRates) {
        if (!first) ImGui::SameLine();
        first = false;
        const std::string label = fmt::format("{}", rate);
        // A frame rate outside the list stays as it is, with no entry selected, until one is
        // clicked.
        if (ImGui::Selectable(label.c_str(), choices.frame_rate == rate, 0, ImGui::CalcTextSize(label.c_str()))) {
            choices.frame_rate = rate;
        }
    }
    ImGui::PopStyleVar();
}

}  // namespace

std::size_t nearest_bitrate_step(std::uint64_t bitrate) {
    std::size_t best = 0;
    // The values are unsigned, so the smaller is taken from the larger; a plain difference could
    // wrap to a huge number.
    const auto distance = [bitrate](std::uint64_t step) { return bitrate > step ? bitrate - step : step - bitrate; };
    std::uint64_t best_distance = distance(BITRATE_STEPS[0]);
    for (std::size_t i = 1; i < BITRATE_STEPS.size(); ++i) {
        // The strict comparison keeps the lower step on a tie: 7,000,000 is equally far from
        // 6,000,000 and 8,000,000 and gives index 7, the former.
        if (const std::uint64_t d = distance(BITRATE_STEPS[i]); d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

std::string bitrate_text(std::uint64_t bitrate) {
    const double mbit = static_cast<double>(bitrate) / 1'000'000.0;
    // 1,500,000 gives "1.5 Mbit/s", 3,000,000 gives "3 Mbit/s".
    if (mbit < 10.0 && mbit != std::floor(mbit)) return fmt::format("{:.1f} Mbit/s", mbit);
    return fmt::format("{:.0f} Mbit/s", mbit);
}

void draw_picture_quality(QualityChoices& choices) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 8.0f));
    ImGui::Dummy(ImVec2(kQualityBodyWidth, 0.0f));
    picture_quality_title(choices);
    ImGui::TextUnformatted(choices.stream_line.c_str());
    menu_separator();

    // Governs the bitrate and the resolution only; the frame rate row hangs on its own offer and
    // stays usable under the data saver.
    const bool editable = choices.offers_quality && !choices.data_saver;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, kQualityRowGap));
    quality_grid_row("Bitrate");
    ImGui::BeginDisabled(!editable);
    bitrate_mode_row(choices);
    ImGui::EndDisabled();
    // Read after the mode row, so a click there shows or removes the slider within the same frame.
    if (choices.bitrate) {
        quality_grid_row("");
        ImGui::BeginDisabled(!editable);
        bitrate_slider(choices);
        ImGui::EndDisabled();
    }
    quality_grid_row("Resolution");
    ImGui::BeginDisabled(!editable);
    resolution_slider(choices);
    ImGui::EndDisabled();
    if (choices.offers_frame_rate) {
        quality_grid_row("Frame rate");
        frame_rate_choices(choices);
    }
    ImGui::PopStyleVar();

    std::string note;
    // The first matching case wins: a host that offers no quality choice is named as the cause
    // even when the data saver is on too.
    if (!choices.offers_quality) note = "This host chooses the bitrate and the resolution itself.";
    else if (choices.data_saver) note = "The data saver is on: the host chooses the bitrate and the resolution.";
    else if (choices.bitrate) note = "The host aims for the bitrate, and still sends less when the link does not keep up.";
    if (!note.empty()) quality_text(kQualityNoteSize, kQualityNoteColour, note);
    ImGui::PopStyleVar();
}

}  // namespace corvane::client
