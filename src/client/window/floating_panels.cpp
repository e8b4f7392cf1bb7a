/*
 * Draws two floating windows over a running session's picture and turns what the user did in them
 * into session state and messages to the host. Both draw functions fill a frame-local struct from
 * the SessionView, let the shared window helper draw it, and act on the struct afterwards. Either
 * window closes by its done flag or by a click outside, and both need view.client_session once
 * something is to be sent.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <imgui.h>

#include "window/quality_window.hpp"
#include "window/session_panels.hpp"
#include "window/session_toggles.hpp"
#include "window/window_look.hpp"
#include "window/windows_list.hpp"

// The picture quality window and the windows list as floating windows over the picture, and what
// the session does with what they changed.
namespace corvane::client {

namespace {

constexpr float kFloatingBelowTop = 14.0f;
constexpr std::uint64_t kFloatingBitrateWithoutStream = 10'000'000;

// A floating window hung from the middle of the area's top; true while the pointer's click of
// this frame landed outside it.
template <typename Body>
bool floating_window(const char* name, const PointRect& area, Body&& body) {
    // The pivot of 0.5 keeps the window centred as auto-resize changes its width: an area from 0
    // to 1280 with its top at 40 puts its top middle at 640, 54.
    ImGui::SetNextWindowPos(ImVec2((area.left + area.right) / 2.0f, area.top + kFloatingBelowTop), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    // Its own padding: the session's panel it is drawn from has none.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPopupPadding, kPopupPadding));
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoMove);
    ImGui::PopStyleVar();
    body();
    // Read before End, while this is still ImGui's current window.
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::End();
    if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return false;
    const ImVec2 at = ImGui::GetIO().MousePos;
    return !(at.x >= pos.x && at.x < pos.x + size.x && at.y >= pos.y && at.y < pos.y + size.y);
}

std::string quality_stream_line(const SessionView& view) {
    if (!view.stream) return "Waiting for the host.";
    const protocol::StreamDescription& stream = *view.stream;
    // A negative bitrate becomes 0 before the cast, which would otherwise wrap it to a huge
    // number; 12500 kbps reads as 12.5 Mbit/s.
    return fmt::format("Now {} × {}, {} frames a second, aiming for {}.\nArrived in the last second: {:.1f} Mbit/s, {:.0f} frames.",
                       stream.width, stream.height, stream.fps, bitrate_text(static_cast<std::uint64_t>(std::max<std::int64_t>(stream.bitrate, 0))),
                       view.shown_kbps / 1000.0, view.shown_fps);
}

}  // namespace

void draw_quality_window(SessionView& view, const PointRect& area, const PanelFrame&) {
    QualityChoices choices{
        .bitrate = view.choices.bitrate,
        .resolution = view.choices.resolution,
        .frame_rate = view.choices.frame_rate,
        .offers_quality = host_offers(view, "quality"),
        .offers_frame_rate = host_offers(view, "frameRate"),
        .data_saver = view.choices.data_saver,
        .current_bitrate = view.stream ? static_cast<std::uint64_t>(std::max<std::int64_t>(view.stream->bitrate, 0))
                                       : kFloatingBitrateWithoutStream,
        .stream_line = quality_stream_line(view),
    };
    const bool outside = floating_window(kQualityWindow, area, [&] { draw_picture_quality(choices); });
    // Bitrate and resolution are only noted here, with the time of the change; the frame rate
    // below is queued at once.
    if (choices.bitrate != view.choices.bitrate || choices.resolution != view.choices.resolution) {
        view.choices.bitrate = choices.bitrate;
        view.choices.resolution = choices.resolution;
        view.quality_changed_at = std::chrono::steady_clock::now();
        view.pending.quality = true;
    }
    // Compared with the rate last sent, which is stored unclamped, so that one change is queued
    // once: a choice of 240 sends 120, and the next frame finds 240 equal to 240.
    if (choices.frame_rate != view.frame_rate_sent) {
        view.frame_rate_sent = choices.frame_rate;
        view.choices.frame_rate = choices.frame_rate;
        view.client_session->queue_control(protocol::FrameRate{std::clamp<std::uint32_t>(choices.frame_rate, 1, 120)});
        view.frame_rate_asked = true;
        view.pending.frame_rate = true;
    }
    if (choices.done || outside) view.overlays.quality_open = false;
}

void draw_windows_list_window(SessionView& view, const PointRect& area, const PanelFrame& frame) {
    WindowsListFrame list{
        .windows = view.windows,
        .selected = view.overlays.windows_selected,
        .input = frame.input,
        .text = frame.text,
        .area_height = area.height(),
    };
    const bool outside = floating_window(kWindowsListWindow, area, [&] { draw_windows_list(list); });
    // The old list and its selection go at once; the window stays open without a list until the
    // host's answer sets view.windows again.
    if (list.refresh) {
        view.windows.reset();
        view.overlays.windows_selected.reset();
        view.client_session->queue_control(protocol::ListWindows{});
    }
    if (list.chosen) view.client_session->queue_control(protocol::SelectWindow{*list.chosen});
    if (list.done || list.chosen || outside) view.overlays.windows_open = false;
}

}  // namespace corvane::client
