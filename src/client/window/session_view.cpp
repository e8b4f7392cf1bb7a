#include "window/session_view.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>

#include <imgui.h>

#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

const ImU32 kWaitingColour = IM_COL32(160, 160, 160, 255);
constexpr float kWaitingSize = 18.0f;
constexpr float kNoticeSize = 14.0f;

float clamp_unit(double value) { return static_cast<float>(std::clamp(value, 0.0, 1.0)); }

void draw_centred_text(ImDrawList& draw, ImFont* font, float size, ImVec2 centre, ImU32 colour, const std::string& text) {
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
    draw.AddText(font, size, ImVec2(centre.x - extent.x / 2.0f, centre.y - extent.y / 2.0f), colour, text.c_str());
}

void draw_notice(SessionView& view, const Area& area, const TextStyles& text, bool full_screen) {
    // A notice's time runs on while the window is full screen; it shows only outside it.
    const auto notice = shown_notice(view, std::chrono::steady_clock::now());
    if (!notice || full_screen) return;
    ImFont* font = text.font_at(FontFamily::Proportional, kNoticeSize);
    const ImVec2 extent = font->CalcTextSizeA(kNoticeSize, FLT_MAX, 0.0f, notice->c_str());
    const float left = (area.left + area.right) / 2.0f - extent.x / 2.0f;
    const float top = area.bottom - 28.0f - extent.y;
    auto& draw = *ImGui::GetWindowDrawList();
    draw.AddRectFilled(ImVec2(left - 12.0f, top - 7.0f), ImVec2(left + extent.x + 12.0f, top + extent.y + 7.0f),
                       IM_COL32(0, 0, 0, 190), 8.0f);
    draw.AddText(font, kNoticeSize, ImVec2(left, top), IM_COL32(255, 255, 255, 255), notice->c_str());
}

}  // namespace

Area place_picture(const Area& area, std::uint64_t picture_width, std::uint64_t picture_height, Scale scale,
                   float pixels_per_point) {
    const float w = area.width();
    const float h = area.height();
    if (picture_width == 0 || picture_height == 0 || !(w > 0) || !(h > 0)) return area;
    const float pw = static_cast<float>(picture_width);
    const float ph = static_cast<float>(picture_height);
    float s = 1.0f;
    switch (scale) {
        case Scale::Fit: s = std::min(w / pw, h / ph); break;
        case Scale::Fill: s = std::max(w / pw, h / ph); break;
        case Scale::Native: s = 1.0f / std::max(pixels_per_point, 0.01f); break;
    }
    const float width = pw * s;
    const float height = ph * s;
    const float left = area.left + (w - width) / 2.0f;
    const float top = area.top + (h - height) / 2.0f;
    return Area{left, top, left + width, top + height};
}

Area visible_part(const ZoomView& view, const std::optional<protocol::Region>& region) {
    const protocol::Region r = region.value_or(protocol::Region{0.0, 0.0, 1.0, 1.0});
    const double visible = 1.0 / view.zoom;
    const double left = (view.x - r.x) / r.width;
    const double top = (view.y - r.y) / r.height;
    return Area{clamp_unit(left), clamp_unit(top), clamp_unit(left + visible / r.width),
                clamp_unit(top + visible / r.height)};
}

void show_session_view(SessionView& view, const Area& area, float pixels_per_point, const TextStyles& text,
                       bool full_screen) {
    auto& draw = *ImGui::GetWindowDrawList();
    draw.PushClipRect(ImVec2(area.left, area.top), ImVec2(area.right, area.bottom), true);
    if (view.video_texture) {
        const Area picture =
            place_picture(area, view.picture_width, view.picture_height, view.choices.scale, pixels_per_point);
        const Area uv = visible_part(view.view, view.stream ? view.stream->region : std::nullopt);
        draw.AddImage(*view.video_texture, ImVec2(picture.left, picture.top), ImVec2(picture.right, picture.bottom),
                      ImVec2(uv.left, uv.top), ImVec2(uv.right, uv.bottom), IM_COL32(255, 255, 255, 255));
    } else {
        const std::string waiting = view.decoder_note.value_or("Waiting for the first picture");
        draw_centred_text(draw, text.font_at(FontFamily::Proportional, kWaitingSize), kWaitingSize,
                          ImVec2((area.left + area.right) / 2.0f, (area.top + area.bottom) / 2.0f), kWaitingColour,
                          waiting);
    }
    draw.PopClipRect();
    draw_notice(view, area, text, full_screen);
}

}  // namespace corvane::client
