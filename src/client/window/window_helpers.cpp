/*
 * Small pieces for drawing a panel sit here beside factories for callbacks that other parts of the
 * program run later. The notice calls share the session view's `notice`: setting stamps it with
 * the current time, and asking for it is also what clears it once its time has passed. Each
 * factory moves its argument into the lambda it returns, so a callback made from a session keeps
 * that session alive for as long as the callback exists. Pictures and hook keys are turned into
 * app events, while sound and controller data go straight to the session on whatever thread runs
 * the callback.
 */
#include "window/window_helpers.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "corvane/base/overloaded.hpp"

namespace corvane::client {

namespace {

constexpr float kButtonHeight = 34.0f;

}  // namespace

void show_notice(SessionView& view, std::string text) {
    view.notice = Notice{.text = std::move(text), .set_at = std::chrono::steady_clock::now()};
}

// The explicit string selects the other overload; handing on the view itself would call this one
// again without end.
void show_notice(SessionView& view, std::string_view text) { show_notice(view, std::string(text)); }

std::optional<std::string> shown_notice(SessionView& view, std::chrono::steady_clock::time_point now) {
    if (!view.notice) return std::nullopt;
    // The limit itself counts as expired: with 2600 ms, a notice is still returned at 2599 ms and
    // removed at 2600 ms.
    if (now - view.notice->set_at >= kNoticeShown) {
        view.notice.reset();
        return std::nullopt;
    }
    return view.notice->text;
}

std::size_t character_count(std::string_view text) {
    // The top two bits of a continuation byte are 10, so the mask leaves 0x80. "é" is C3 A9: C3
    // masks to C0 and counts, A9 masks to 80 and does not, giving 1.
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool text_button(std::string_view id, std::string_view caption, float width, float height) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* begin = caption.data();
    // A string_view need not end in a zero byte, so the caption is measured and drawn by its begin
    // and end pointers.
    const char* end = begin + caption.size();
    const ImVec2 extent = ImGui::CalcTextSize(begin, end);
    const ImVec2 size(width > 0 ? width : extent.x + style.FramePadding.x * 2.0f,
                      height > 0 ? height : extent.y + style.FramePadding.y * 2.0f);
    // The visible label is empty, so the toolkit handles only the frame and the click. The
    // rectangle read below belongs to the last item submitted, so no other item may come in
    // between.
    const bool clicked = ImGui::Button(fmt::format("##{}", id).c_str(), size);
    // Where the toolkit puts a caption of its own: aligned as its style says inside the frame's
    // padding, and cut at the frame's edge.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const float room_x = max.x - min.x - style.FramePadding.x * 2.0f;
    const float room_y = max.y - min.y - style.FramePadding.y * 2.0f;
    // Without the floor at 0, a caption wider than its room would start too far left: room 80,
    // text 100 and an alignment of 0.5 would shift it by -10. Held at 0, it starts at the padding
    // and loses only its end to the clip.
    const ImVec2 at(min.x + style.FramePadding.x + std::max(0.0f, (room_x - extent.x) * style.ButtonTextAlign.x),
                    min.y + style.FramePadding.y + std::max(0.0f, (room_y - extent.y) * style.ButtonTextAlign.y));
    const ImVec4 clip(min.x, min.y, max.x, max.y);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text),
                                        begin, end, 0.0f, &clip);
    return clicked;
}

bool fixed_size_button(std::string_view id, std::string_view caption, float width) {
    return text_button(id, caption, width, kButtonHeight);
}

PictureCallback picture_feed(AppEventSender sender) {
    return [sender = std::move(sender)](DecoderResult result) {
        send_app_event(sender, AppEvent{app_event::Decoded{std::move(result)}});
    };
}

FillFunction speaker_feed(std::shared_ptr<ClientSession> session) {
    return [session = std::move(session)](std::span<std::int16_t> output) { return session->fill_playback(output); };
}

SinkFunction microphone_feed(std::shared_ptr<ClientSession> session) {
    return [session = std::move(session)](std::span<const std::int16_t> samples) { session->send_microphone(samples); };
}

ControllerFeed gamepad_feed(std::shared_ptr<ClientSession> session) {
    return [session = std::move(session)](ControllerEvent event) {
        // The event was taken by value, so the visitor may move the name out of it.
        std::visit(Overloaded{
                       [&](ControllerEvent::Connected& e) {
                           session->set_gamepad_connected(e.slot, true, std::move(e.name));
                       },
                       [&](ControllerEvent::Disconnected& e) { session->set_gamepad_connected(e.slot, false, std::nullopt); },
                       [&](ControllerEvent::State& e) {
                           const platform::GamepadState& pad = e.state;
                           session->send_gamepad_state(e.slot, protocol::GamepadReport{
                                                                   .buttons = pad.buttons,
                                                                   .left_trigger = pad.left_trigger,
                                                                   .right_trigger = pad.right_trigger,
                                                                   .left_x = pad.left_x,
                                                                   .left_y = pad.left_y,
                                                                   .right_x = pad.right_x,
                                                                   .right_y = pad.right_y,
                                                               });
                       },
                   },
                   event.value);
    };
}

std::function<void(std::uint16_t usage, bool down)> hook_key_feed(AppEventSender sender) {
    return [sender = std::move(sender)](std::uint16_t usage, bool down) {
        send_app_event(sender, AppEvent{app_event::Key{usage, static_cast<std::uint8_t>(down ? 1 : 0)}});
    };
}

std::function<void()> window_waker(std::shared_ptr<platform::Repainter> repainter) {
    return [repainter = std::move(repainter)] { repainter->request_repaint(); };
}

}  // namespace corvane::client
