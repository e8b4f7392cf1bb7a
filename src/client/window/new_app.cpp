/*
 * Builds the window's state from what the creator captured, then starts the connection that the
 * options ask for. The host list is loaded before the capture's files move into the app. Parts
 * that depend on the finished app, such as the key feed built on its event sender, are filled in
 * afterwards, and the connection comes last because it works on the whole app.
 */
#include "window/new_app.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "corvane/client/host_list_file.hpp"
#include "window/connection_tasks.hpp"
#include "window/pairing.hpp"
#include "window/peer_text.hpp"
#include "window/window_helpers.hpp"
#include "window/window_look.hpp"

namespace corvane::client {

namespace {

constexpr std::string_view kCornerFile = "put-away.json";

// The first option that applies wins: link, then host, then connect. A named host that is not
// found ends in a notice and does not fall through to `connect`.
void start_up_connection(App& app) {
    if (app.options.link) {
        start_pairing(app, *app.options.link);
        return;
    }
    if (app.options.host) {
        if (const HostEntry* found = find_host(app.hosts, *app.options.host)) {
            // Copied, so that the entry stays valid whatever `start_connecting` changes in the
            // app.
            const HostEntry entry = *found;
            start_connecting(app, entry);
            return;
        }
        app.screen = screen::HostList{
            .input = {},
            .notice = fmt::format("No paired host, or more than one, is called {}.", quoted_text(*app.options.host)),
        };
        return;
    }
    if (app.options.connect && !app.hosts.empty()) {
        // `connect` takes the first host of the list; with an empty list the host list screen
        // simply stays.
        const HostEntry entry = app.hosts.front();
        start_connecting(app, entry);
    }
}

}  // namespace

std::unique_ptr<App> new_app(platform::WindowHost& host, CreatorCapture capture) {
    apply_window_look(ImGui::GetStyle());
    auto [event_tx, event_rx] = unbounded_channel<AppEvent>();
    auto loaded = load_host_list(capture.files);

    auto app = std::make_unique<App>(App{
        .runtime = capture.runtime,
        .options = std::move(capture.options),
        .events = std::move(event_rx),
        .event_sender = AppEventSender(std::move(event_tx), host.repainter()),
        .identity_secret = capture.identity_secret,
        .hosts = std::move(loaded.hosts),
        .host_list_writable = loaded.writable,
        .screen = screen::HostList{.input = {}, .notice = std::move(loaded.notice)},
        .started_at = std::chrono::steady_clock::now(),
        .files = std::move(capture.files),
        .update = std::move(capture.update),
        .hosting = std::move(capture.hosting),
        .connection_steps = std::move(capture.connection_steps),
        .start_decoder = std::move(capture.start_decoder),
        .session_devices = capture.session_devices ? std::move(*capture.session_devices) : system_session_devices(),
    });
    // A key feed given with the devices is kept; only an empty one is replaced.
    if (!app->session_devices.key_feed) app->session_devices.key_feed = hook_key_feed(app->event_sender);
    if (app->hosting) app->hosting->set_waker(window_waker(host.repainter()));
    // A corner file that is missing or does not parse leaves the app's default corner.
    if (const auto bytes = app->files.read_file(kCornerFile)) {
        if (auto corner = parse_corner(*bytes)) app->corner = std::move(*corner);
    }
    start_up_connection(*app);
    return app;
}

}  // namespace corvane::client
