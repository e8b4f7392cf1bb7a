/*
 * Brings a session's devices and host-side streams in line with the user's choices and with what
 * the host's welcome offers. The speaker, the recorder and the controller thread in the session
 * view double as the "on" state: a switch compares their presence with what is wanted, so asking
 * again for the present state does nothing. Sound and microphone start locally before the host is
 * told, which leaves the host untouched when a device fails. The end of a session and the corner
 * pause take down the same members.
 */
#include "window/session_toggles.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "window/input_routing.hpp"
#include "window/pen_and_pointer.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

// Built afresh for each call, with the platform's grab and the process-wide hook slot where the
// session's devices name none. The notice callback holds the view by reference, so the ports must
// not outlive it.
SystemKeysPorts system_keys_ports(SessionView& view) {
    return SystemKeysPorts{
        .key_feed = view.devices.key_feed,
        .show_notice = [&view](std::string text) { show_notice(view, std::move(text)); },
        .install = view.devices.install_grab ? view.devices.install_grab : GrabInstaller(platform::install_keyboard_grab),
        .slot = view.devices.hook_slot ? view.devices.hook_slot : process_hook_slot(),
    };
}

// The previews asked for while the window is put away: small, and rarer with the data saver.
constexpr std::int64_t kCornerPreviewWidth = 640;
constexpr std::int64_t kCornerPreviewInterval = 1000;
constexpr std::int64_t kCornerPreviewIntervalSaving = 6000;

}  // namespace

bool session_live(const SessionView& view) { return view.welcome.has_value(); }

bool host_offers(const SessionView& view, std::string_view word) {
    // The feature list lives in the welcome, so before that arrives every feature counts as
    // missing.
    return view.welcome && std::ranges::find(view.welcome->features, word) != view.welcome->features.end();
}

// `share.local` must be set: it is used without a test.
void send_clipboard(ClipboardShare& share, ClientSession& session) {
    const auto text = share.local->read_text(protocol::kClipboardTextLimit);
    if (!text) return;
    auto to_send = protocol::clipboard_to_send(share.echo, *text);
    if (!to_send) return;
    log::info(kWindowLog, "clipboard: sending {} character(s) to the host", character_count(*to_send));
    if (to_send->size() > protocol::kClipboardTextLimit) return;
    session.queue_control(protocol::ClipboardContent{.text = std::move(*to_send)});
}

// Can be called whenever a choice or the welcome changes. After a failed start `view.speaker`
// stays empty, so the next call tries again.
void apply_sound(SessionView& view) {
    const bool should_play = view.choices.sound && session_live(view) && host_offers(view, "audio");
    if (should_play && !view.speaker) {
        auto speaker = make_speaker();
        // A speaker that could not be made becomes a failed status here, so both kinds of failure
        // share the warning and the notice below.
        Status started = speaker ? start_speaker(*speaker, speaker_feed(view.client_session), view.devices.sound)
                                 : Status(fail(std::move(speaker.error())));
        if (!started) {
            log::warn(kWindowLog, "sound: cannot play the host's sound: {}", started.error());
            show_notice(view, fmt::format("The host's sound cannot play: {}", started.error().chain_text()));
            return;
        }
        view.client_session->set_sound(true);
        view.speaker = std::move(*speaker);
        return;
    }
    if (!should_play && view.speaker) {
        view.speaker.reset();
        view.client_session->set_sound(false);
    }
}

bool sound_playing(const SessionView& view) { return view.speaker && view.speaker->sounding(); }

void switch_microphone(SessionView& view, bool on) {
    // A request for the present state ends here, without a second notice.
    if (on == view.recorder.has_value()) return;
    if (!on) {
        view.recorder.reset();
        view.client_session->set_microphone(false);
        show_notice(view, std::string_view("The microphone is off."));
        return;
    }
    // On failure the recorder stays empty and the host is not told, so a later request starts from
    // the same state.
    auto recorder = start_microphone(microphone_feed(view.client_session), view.devices.sound);
    if (!recorder) {
        show_notice(view, fmt::format("The microphone cannot be used: {}", recorder.error().chain_text()));
        return;
    }
    view.client_session->set_microphone(true);
    view.recorder.emplace(std::move(*recorder));
    show_notice(view, std::string_view("The microphone goes to the host."));
}

void start_controllers(SessionView& view) {
    // A thread already present ends the call, so controllers are not forwarded twice.
    if (!view.gamepads || !session_live(view) || !host_offers(view, "gamepad") || view.controller_thread) return;
    view.controller_thread.emplace(start_controller_thread(
        gamepad_feed(view.client_session),
        view.devices.open_controllers ? view.devices.open_controllers : ControllersOpener(platform::open_game_controllers)));
}

void set_mouse_capture(SessionView& view, platform::WindowHost& window, bool on) {
    InputState& input = view.input;
    // Freeing a mouse that is already free shows no notice, which lets `stop_session_devices` ask
    // for it unconditionally.
    if (on == input.mouse_captured) return;
    // Fractions of motion left from one mode must not leak into the first movement of the other.
    input.motion_remainder = {};
    if (on) {
        window.set_cursor_grab(true);
        window.set_cursor_visible(false);
        input.mouse_captured = true;
        window.warp_cursor(view.picture_centre[0], view.picture_centre[1]);
        show_notice(view, std::string_view("The mouse is captured. Control+Alt+M lets it go."));
    } else {
        window.set_cursor_grab(false);
        window.set_cursor_visible(true);
        input.mouse_captured = false;
        // Cleared with the capture, or a later capture made by hand would still count as one made
        // for a game.
        input.captured_for_game = false;
        show_notice(view, std::string_view("The mouse is free again."));
    }
    // The button state keeps its own copy of the flag, which has to follow each change.
    input.buttons.captured = input.mouse_captured;
    log::info(kWindowLog, "mouse {}", on ? "captured" : "released");
}

// Calls the overload that takes the key state and ports, not itself; `set_system_keys` below does
// the same.
bool ensure_keyboard_hook(SessionView& view) { return ensure_keyboard_hook(view.keys, system_keys_ports(view)); }

void set_system_keys(SessionView& view, bool on) { set_system_keys(view.keys, on, system_keys_ports(view)); }

// `quality_changed_at` marks a change not yet dealt with; while it is empty even a forced call
// does nothing.
void apply_quality(SessionView& view, bool force, SteadyTime now) {
    if (!view.quality_changed_at) return;
    // A `now` earlier than the change counts as no time passed.
    if (!force && std::max(now - *view.quality_changed_at, SteadyTime::duration::zero()) < kQualitySettling) return;
    view.quality_changed_at.reset();
    const QualityChoice chosen{.bitrate = view.choices.bitrate, .resolution = view.choices.resolution};
    if (session_live(view) && host_offers(view, "quality")) {
        std::optional<std::int64_t> bitrate;
        // A choice of 200,000 goes out as 500,000. The ceiling also keeps the value well inside
        // the signed type it is cast to.
        if (chosen.bitrate) bitrate = static_cast<std::int64_t>(std::clamp(*chosen.bitrate, kQualityBitrateFloor, kQualityBitrateCeiling));
        std::optional<double> scale;
        // At 100 percent or more no scale is sent; 50 becomes 0.5, and 10 is raised to the least
        // scale, 0.25.
        if (chosen.resolution < 100) {
            const double wanted = std::max(static_cast<double>(chosen.resolution) / 100.0, 0.25);
            if (std::isfinite(wanted) && wanted < 1.0) scale = wanted;
        }
        view.client_session->queue_control(protocol::StreamQuality{.bitrate = bitrate, .scale = scale});
    }
    // Keeps the choice as the user made it, before the limits above are applied.
    view.sent_quality = chosen;
}

void stop_session_devices(SessionView& view, platform::WindowHost& window, bool restore_window) {
    view.speaker.reset();
    view.recorder.reset();
    view.controller_thread.reset();
    // Needs a client session, which is dereferenced here, so this must run before the session is
    // let go.
    release_all_input(view.input, *view.client_session);
    set_mouse_capture(view, window, false);
    view.keys.keyboard_hook.reset();
    // These bits came from the hook; once it is gone, nothing from it would clear them.
    view.input.held_modifiers = 0;
    update_pen(view, std::nullopt, 1.0f, PointRect{});
    if (!restore_window) return;
    if (window.state().full_screen) window.set_full_screen(false);
    if (view.decorations_off) {
        view.decorations_off = false;
        window.set_decorations(true);
    }
}

// Sound and microphone are switched off at the host even if neither was running here, so its state
// is known during the pause.
void pause_for_corner(SessionView& view) {
    ClientSession& session = *view.client_session;
    view.controller_thread.reset();
    view.speaker.reset();
    session.set_sound(false);
    view.recorder.reset();
    session.set_microphone(false);
    view.paused_for_corner = true;
    session.queue_control(protocol::VideoPaused{true});
    // The slower interval needs the user's choice and the host's feature together: a preview every
    // 6000 ms instead of every 1000.
    const bool saving = view.choices.data_saver && session_live(view) && host_offers(view, "dataSaver");
    session.queue_control(protocol::DisplayPreviewRequest{
        .enabled = true,
        .max_width = kCornerPreviewWidth,
        .interval_ms = saving ? kCornerPreviewIntervalSaving : kCornerPreviewInterval,
    });
    // `follow_minimised` reads this flag to know that there are previews to call off.
    view.previews_on = true;
}

std::optional<platform::GuiTextureId> corner_picture(const SessionView& view) {
    if (view.displays) {
        // Looked up by the current display's id; without a display list or a preview for it, the
        // video texture is the answer.
        if (const auto preview = view.preview_textures.find(view.displays->current); preview != view.preview_textures.end()) {
            return preview->second.texture;
        }
    }
    return view.video_texture;
}

}  // namespace corvane::client
