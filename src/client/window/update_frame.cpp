#include "window/update_frame.hpp"

#include <chrono>

#include <imgui.h>
#include <imgui_internal.h>

#include "corvane/update/update_source.hpp"
#include "window/connection_tasks.hpp"
#include "window/corner_mode.hpp"
#include "window/event_pump.hpp"
#include "window/host_list_panel.hpp"
#include "window/host_on_this_pc_panel.hpp"
#include "window/pairing.hpp"
#include "window/scripted_actions.hpp"
#include "window/session_toggles.hpp"
#include "window/session_upkeep.hpp"
#include "window/session_view.hpp"
#include "window/window_look.hpp"

namespace corvane::client {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kScriptedRepaint{100};
constexpr milliseconds kSessionRepaint{16};
constexpr milliseconds kMinimisedRepaint{500};
// The connecting screen's spinner turns as long as it shows.
constexpr milliseconds kSpinnerRepaint{33};

double seconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    const auto elapsed = now - start;
    if (elapsed.count() < 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count();
}

// A toolkit window without decorations over `area` of the window's inside.
void begin_panel(const char* name, const Area& area, Rgba fill, float padding) {
    ImGui::SetNextWindowPos(ImVec2(area.left, area.top));
    ImGui::SetNextWindowSize(ImVec2(area.width(), area.height()));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(fill.red, fill.green, fill.blue, fill.alpha));
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
}

void end_panel() {
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

Area whole_window() {
    const auto size = ImGui::GetIO().DisplaySize;
    return Area{0, 0, size.x, size.y};
}

void begin_central_panel(Rgba fill, float padding) { begin_panel(kCentralPanel, whole_window(), fill, padding); }

void end_central_panel() { end_panel(); }

// Whether a popup opened on the list is still hidden: the toolkit shows a new popup only after a
// frame that measures it, and the list draws no frame unless something asks for one.
bool popup_still_hidden() {
    for (const ImGuiPopupData& popup : ImGui::GetCurrentContext()->OpenPopupStack) {
        if (popup.Window && popup.Window->Hidden) return true;
    }
    return false;
}

void host_list_frame(App& app, const TextStyles& text, platform::WindowHost& host) {
    // However the last session ended (a reconnect that failed, a session ended while put away),
    // the list names no host.
    if (app.title_names_host) show_plain_title(app, host);
    std::optional<update::UpdateNotice> update_line;
    if (app.update) update_line = update::update_status_text(*app.update);

    Area list_area = whole_window();
    if (app.hosting) {
        const hosting::HostingState state = app.hosting->hosting_state();
        if (std::holds_alternative<hosting::setup_status::Opening>(state.setup)) {
            // The installed program has taken over; this window gives way.
            app.closing = true;
            host.close();
        }
        const HostListLayout layout = host_list_layout(list_area.width(), list_area.height());
        list_area = layout.list;
        begin_panel(kHostOnThisPcPanel, layout.panel, kHostOnThisPcFill, kHostOnThisPcMargin);
        auto request = draw_this_pc_panel(state, ThisPcPanelState{app.not_now, app.remove_armed}, text);
        end_panel();
        if (request) app.hosting->submit_hosting_request(std::move(*request));
    }

    auto& list = std::get<screen::HostList>(app.screen);
    HostListPanel panel{
        .hosts = app.hosts,
        .input = list.input,
        .status = list.notice,
        .status_host = list.notice_host,
        .update_line = std::move(update_line),
        .version_line = update::version_line(),
    };
    begin_panel(kCentralPanel, list_area, kPanelFill, 8.0f);
    draw_host_list(panel, text);
    end_panel();

    if (panel.update_act && app.update) app.update->install_now = true;
    if (panel.forget) forget_saved_host(app, *panel.forget);
    if (panel.pair) start_pairing(app, std::move(*panel.pair));
    if (panel.connect) start_connecting(app, *panel.connect);
    // A click is carried out after its frame was drawn, and the toolkit draws no frame of its own
    // after the button's release: without one more the new screen or notice would not show until
    // some event arrives, which for a pairing is when the host has answered.
    if (panel.update_act || panel.forget || panel.pair || panel.connect || popup_still_hidden()) {
        host.repainter()->request_repaint();
    }
}

void connecting_frame(App& app, const TextStyles& text, platform::WindowHost& host) {
    auto& connecting = std::get<screen::Connecting>(app.screen);
    PairingStatusPanel panel{.heading = connecting.text, .code = connecting.detail, .cancellable = connecting.cancellable};
    begin_central_panel(kPanelFill, 8.0f);
    draw_pairing_status(panel, text);
    end_central_panel();
    host.repainter()->request_repaint_after(kSpinnerRepaint);
    if (!panel.cancel) return;
    if (app.connection_task) app.connection_task->abort();
    app.connection_task.reset();
    app.screen = screen::HostList{
        .input = {}, .notice = std::string("Stopped connecting."), .notice_host = current_host_name(app)};
}

void session_frame(App& app, const TextStyles& text, platform::WindowFrame& frame) {
    platform::WindowHost& host = frame.host;
    SessionView& view = *session_view(app);
    const auto now = std::chrono::steady_clock::now();
    const TitleBarLayout layout = session_upkeep_before_view(view, host, app.options, now);
    if (const auto capture = std::exchange(view.input.pending_capture, std::nullopt)) {
        set_mouse_capture(view, host, *capture);
    }
    if (!view.decorations_off) {
        // The session draws its own title bar.
        view.decorations_off = true;
        host.set_decorations(false);
    }
    const auto state = host.state();
    resize_from_edges(host, state, frame.input);

    const auto size = ImGui::GetIO().DisplaySize;
    const SessionFrame shown{
        .panel = PointRect{0, 0, size.x, size.y},
        .layout = layout,
        .pixels_per_point = state.pixels_per_point,
        .focused = state.focused,
        .full_screen = state.full_screen,
        .maximised = state.maximised,
    };
    begin_central_panel(kSessionFill, 0.0f);
    const bool disconnect = show_session_view(view, shown, frame.input, host, text);
    end_central_panel();

    watch_clipboard(view, state.focused);
    request_region(view, now);
    host.repainter()->request_repaint_after(state.minimised ? kMinimisedRepaint : kSessionRepaint);
    if (disconnect) {
        stop_session_devices(view, host, true);
        say_goodbye(app);
    }
    remember_session_settings(app);
    // The session's close mark: a live session is put away in its corner, another quits the window.
    if (std::exchange(view.close_mark, false)) {
        if (!view.ended) put_away_window(app, host);
        else quit_window(app, host);
    }
}

// The system's close during a live session puts the window away instead; on the put-away window
// it closes it, unless the put-away request still waits.
void intercept_close(App& app, platform::WindowHost& host) {
    const SessionView* view = session_view(app);
    if (view && !view->ended && !app.put_away) {
        host.cancel_close();
        put_away_window(app, host);
        return;
    }
    if (app.put_away && app.put_away->requested_at) host.cancel_close();
}

}  // namespace

void update_frame(App& app, const TextStyles& text, platform::WindowFrame& frame) {
    platform::WindowHost& host = frame.host;
    if (!app.window_handle) app.window_handle = host.native_handle();
    if (SessionView* view = session_view(app)) view->window_handle = app.window_handle;
    pump_app_events(app, host);
    run_scripted_actions(app, frame, seconds_since(app.started_at, window_now(app)));
    if (any_scripted_action(app.options)) host.repainter()->request_repaint_after(kScriptedRepaint);

    const bool host_list_on_show = std::holds_alternative<screen::HostList>(app.screen) && !app.put_away;
    if (app.update) app.update->idle = host_list_on_show;
    if (app.hosting) app.hosting->set_watching(host_list_on_show);
    if (frame.close_requested && !app.closing) intercept_close(app, host);

    if (app.put_away) {
        corner_frame(app, text, frame);
        return;
    }
    std::visit([&](auto& shown) {
        using Shown = std::decay_t<decltype(shown)>;
        if constexpr (std::is_same_v<Shown, screen::HostList>) host_list_frame(app, text, host);
        else if constexpr (std::is_same_v<Shown, screen::Connecting>) connecting_frame(app, text, host);
        else session_frame(app, text, frame);
    }, app.screen);
}

void on_exit(App& app) { say_goodbye(app); }

platform::FontAtlasChange AppWindow::update_font_atlas(platform::WindowHost& host) {
    const auto now = std::chrono::steady_clock::now();
    const auto outcome = text_.update_fonts(now);
    if (outcome.due) {
        host.repainter()->request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*outcome.due - now));
    }
    return outcome.change;
}

std::array<float, 4> AppWindow::clear_colour() const { return window_clear_colour(); }

}  // namespace corvane::client
