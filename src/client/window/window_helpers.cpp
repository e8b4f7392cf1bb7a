#include "window/window_helpers.hpp"

#include <string>

#include <imgui.h>

namespace corvane::client {

namespace {

constexpr float kButtonHeight = 34.0f;

}  // namespace

void show_notice(SessionView& view, std::string text) {
    view.notice = Notice{.text = std::move(text), .set_at = std::chrono::steady_clock::now()};
}

void show_notice(SessionView& view, std::string_view text) { show_notice(view, std::string(text)); }

std::optional<std::string> shown_notice(SessionView& view, std::chrono::steady_clock::time_point now) {
    if (!view.notice) return std::nullopt;
    if (now - view.notice->set_at >= kNoticeShown) {
        view.notice.reset();
        return std::nullopt;
    }
    return view.notice->text;
}

bool fixed_size_button(std::string_view caption, float width) {
    return ImGui::Button(std::string(caption).c_str(), ImVec2(width, kButtonHeight));
}

PictureCallback picture_feed(AppEventSender sender) {
    return [sender = std::move(sender)](DecoderResult result) {
        send_app_event(sender, AppEvent{app_event::Decoded{std::move(result)}});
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
