/*
 * Takes the events that connection tasks, the session, the decoder and the keyboard hook have
 * queued, and applies them to the app's screen and its session. A connection's outcome puts a
 * session or the host list on the screen, and a session's end leads to reconnecting or back to the
 * list. Decoded pictures are all counted, but only the newest from one pass is shown, after the
 * queue is empty. The session view belongs to the screen, so whatever is still needed from it must
 * be done before `app.screen` is replaced. The rest keeps the saved host list and its settings in
 * step with the app.
 */
#include "window/event_pump.hpp"

#include <chrono>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/client/host_list_file.hpp"
#include "corvane/platform/machine_name.hpp"
#include "window/connection_tasks.hpp"
#include "window/corner_mode.hpp"
#include "window/host_messages.hpp"
#include "window/peer_text.hpp"
#include "window/reason_words.hpp"
#include "window/session_toggles.hpp"
#include "window/session_upkeep.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

constexpr std::string_view kVideoTexture = "video";
// The one end reason that can lead to reconnecting; `end_session_screen` compares it with the
// reason the session gives.
constexpr std::string_view kIdleTimeout = "timed_out";

// A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge number.
std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Replaces the current screen and with it a session view that is still on it, so callers finish
// with the view first.
void show_host_list(App& app, std::string notice) {
    app.screen = screen::HostList{.input = {}, .notice = std::move(notice), .notice_host = current_host_name(app)};
}

// Does nothing unless the window is put away, so callers need not check.
void tell_put_away(App& app, std::string_view text) {
    if (app.put_away) app.put_away->status_text = std::string(text);
}

// The size the session is first told. While put away, the last viewport is used again instead of
// measuring the window, and full screen is not entered.
protocol::Viewport first_viewport(App& app, platform::WindowHost& host, const SessionChoices& choices) {
    if (app.put_away) return app.put_away->last_viewport;
    // Comes before the state is read, so that the measured size can already be that of the full
    // screen.
    if (choices.fullscreen) host.set_full_screen(true);
    const auto state = host.state();
    return window_viewport(state.inner_width, state.inner_height, state.pixels_per_point, choices.fullscreen,
                           app.options.max_stream_width, app.options.max_stream_height);
}


// A session's textures go with it, but for the picture the put-away window shows.
void release_textures_keeping_corner_picture(App& app, SessionView& view, platform::GuiTextures& textures) {
    // `shown` is empty when the window is not put away. Otherwise a picture that comes back from
    // the release is handed to the app, which keeps it beyond the session.
    const auto shown = app.put_away ? app.put_away->picture : std::nullopt;
    if (auto kept = release_session_textures(view, textures, shown)) keep_corner_picture(app, textures, std::move(*kept));
}

// Builds the new session completely before the old one is taken down, and puts it on the screen as
// the last step.
void start_new_session(App& app, platform::WindowHost& host, app_event::Connected::Session connected) {
    // A newly paired host is remembered before `current_host` is looked up below, so that the
    // lookup can find it.
    if (connected.new_host) {
        app.current_host_id = connected.new_host->host_id;
        remember_host(app.hosts, connected.new_host->host_id, connected.new_host->name, connected.new_host->service_url);
        save_host_list(app);
    }
    const HostEntry* saved = current_host(app);
    // Without a saved host the choices come from the program's options alone.
    const SessionChoices choices = effective_choices(app.options, saved ? &saved->settings : nullptr);
    const protocol::Viewport viewport = first_viewport(app, host, choices);
    ConnectOptions options{
        .device_name = app.options.device_name,
        .platform = std::string(platform::platform_word()),
        .viewport = viewport,
        .features = session_features(choices, app.options.gamepads),
    };
    auto started = start_session(app.runtime.executor(), connected.link, std::move(options));
    if (!started) {
        show_host_list(app, "The session could not start.");
        return;
    }
    // Passes the session's events on to the app's own queue, so that they are handled in
    // `pump_app_events` along with everything else.
    app.runtime.spawn(bridge_task(std::move(started->events), app.event_sender), "bridge");

    auto view = std::make_unique<SessionView>();
    view->client_session = std::move(started->session);
    view->link = std::move(connected.link);
    view->decoder = app.start_decoder(picture_feed(app.event_sender));
    view->devices = app.session_devices;
    view->window_handle = app.window_handle;
    view->choices = choices;
    view->gamepads = app.options.gamepads;
    view->keys.system_keys = choices.system_keys;
    view->sent_quality = QualityChoice{.bitrate = choices.bitrate, .resolution = choices.resolution};
    view->frame_rate_sent = choices.frame_rate;
    view->input.window_started = app.started_at;
    view->input.keys.key_mapping = choices.key_mapping;
    // This viewport already went out with the connect options, so it is noted as sent.
    view->viewport_sent = viewport;
    view->put_away_mark = app.put_away.has_value();
    if (app.put_away) app.put_away->status_text.clear();
    // A session on the screen that the new one replaces lets go of what it holds and says
    // goodbye to its host, so that it does not run on unseen.
    if (SessionView* old = session_view(app)) {
        stop_session_devices(*old, host, false);
        release_textures_keeping_corner_picture(app, *old, host.textures());
    }
    say_goodbye(app);
    // The assignment destroys the old view, so its devices, textures and goodbye are dealt with
    // above.
    app.screen = screen::Session{std::move(view)};
    app.title_names_host = true;
}

// The outcome holds either an error text or a session. A failure is told in both places: the
// put-away window's status and the notice on the host list.
void take_connected(App& app, platform::WindowHost& host, app_event::Connected connected) {
    if (auto* failure = std::get_if<std::string>(&connected.outcome)) {
        const auto text = fmt::format("Could not connect: {}", *failure);
        tell_put_away(app, text);
        show_host_list(app, text);
        return;
    }
    start_new_session(app, host, std::move(std::get<app_event::Connected::Session>(connected.outcome)));
}

void take_waking(App& app) {
    const HostEntry* entry = current_host(app);
    auto* connecting = std::get_if<screen::Connecting>(&app.screen);
    // The event may arrive after the connecting screen has gone; it must not bring that screen
    // back or change another.
    if (!entry || !connecting) return;
    connecting->text = fmt::format("Waking {}", display_name(*entry));
    connecting->cancellable = true;
}

void take_reconnecting(App& app, std::uint64_t attempt) {
    const HostEntry* entry = current_host(app);
    auto* connecting = std::get_if<screen::Connecting>(&app.screen);
    if (!entry || !connecting) return;
    // There is one try for each pause, so with five pauses the second try would read "(2 of 5)".
    connecting->text = fmt::format("The connection was lost. Connecting to {} again ({} of {})", display_name(*entry),
                                   attempt, kReconnectPauses.size());
}

// Connects again only after a timeout without a goodbye from the host, and only if the host is a
// saved one. Every other end goes back to the host list with a text that says why.
void end_session_screen(App& app, platform::WindowHost& host, const std::string& reason) {
    SessionView* view = session_view(app);
    if (!view) return;
    const HostEntry* entry = current_host(app);
    const bool reconnect = reason == kIdleTimeout && !view->host_goodbye && entry;
    stop_session_devices(*view, host, !app.put_away);
    release_textures_keeping_corner_picture(app, *view, host.textures());
    if (reconnect) {
        // A copy, so the target does not depend on the entry's place in `app.hosts` while the
        // screen changes and the reconnecting starts.
        const HostEntry target = *entry;
        tell_put_away(app, "Reconnecting\u2026");
        // The name is escaped for the log, where a line break within it would otherwise split the
        // entry.
        log::info(kWindowLog, "the connection to {} was lost: connecting again",
                  escape_control_characters(display_name(target)));
        app.screen = screen::Connecting{
            .text = fmt::format("The connection was lost. Connecting to {} again", display_name(target)),
            .detail = std::nullopt,
            .cancellable = true,
        };
        start_reconnecting(app, target);
        return;
    }
    // Built while the view still exists, since `show_host_list` below replaces the screen that
    // owns it.
    const auto text = session_end_text(view->ended, view->host_goodbye, reason);
    tell_put_away(app, text);
    show_plain_title(app, host);
    show_host_list(app, text);
}

// Wake details and the session's end are dealt with here completely. A welcome first updates the
// saved host and then goes on to the view like the other events.
void take_session_event(App& app, platform::WindowHost& host, ClientEvent event) {
    if (auto* welcome = std::get_if<ClientEvent::Welcome>(&event.value)) {
        if (app.current_host_id &&
            mark_host_connected(app.hosts, *app.current_host_id, unix_seconds_now(), welcome->welcome.platform)) {
            save_host_list(app);
        }
    } else if (auto* wake = std::get_if<ClientEvent::Wake>(&event.value)) {
        if (app.current_host_id && set_host_wake(app.hosts, *app.current_host_id, wake->wake)) save_host_list(app);
        return;
    } else if (auto* ended = std::get_if<ClientEvent::Ended>(&event.value)) {
        end_session_screen(app, host, ended->reason);
        return;
    }
    // The event is moved away only here, after the pointers into it have been used.
    if (SessionView* view = session_view(app)) handle_host_event(*view, host, std::move(event));
}

// Counts a picture in the session's statistics: every picture counts, only the newest is shown.
void count_picture(App& app, const DecodedPicture& picture) {
    SessionView* view = session_view(app);
    if (!view) return;
    view->frames += 1;
    view->decode_ms_sum += picture.decode_ms;
    // Without a known offset the picture adds 0 to the sum but still counts in `frames`.
    view->age_ms_sum += view->client_session->clock_offset(picture.capture_time).value_or(0.0);
}

// Later pictures build on earlier ones, so after an error a keyframe is requested to give the
// decoder a fresh start. The note stays until a picture is shown again.
void take_decoder_error(App& app, std::string text) {
    SessionView* view = session_view(app);
    if (!view) return;
    log::debug(kWindowLog, "decoder: {}", text);
    view->decoder_note = std::move(text);
    view->client_session->ask_for_keyframe();
}

// Sends a 10-bit picture to the HDR view and any other to the ordinary video texture, and records
// which of the two holds the picture. If the upload fails, the size and the decoder note stay as
// they were.
void show_picture(App& app, platform::WindowHost& host, DecodedPicture picture) {
    SessionView* view = session_view(app);
    if (!view) return;
    view->stream_hdr = picture.hdr;
    // The sizes are cast to 32 bits below, and a larger value would be cut to a wrong one.
    if (picture.width > UINT32_MAX || picture.height > UINT32_MAX) return;
    if (picture.p010) {
        // A 10-bit picture decoded while the view was still up has nowhere to go once it is
        // gone; the decoder hears so before its next frame.
        if (!view->hdr_view) return;
        const auto uploaded = upload_p010(*view->hdr_view, *picture.p010, static_cast<std::uint32_t>(picture.width),
                                          static_cast<std::uint32_t>(picture.height));
        if (!uploaded) {
            // Takes the error along, and returns before `hdr_picture` is set, so this picture does
            // not count as shown.
            drop_hdr_view(*view, uploaded.error());
            return;
        }
        view->hdr_picture = true;
        view->decoder_note.reset();
        view->picture_width = picture.width;
        view->picture_height = picture.height;
        return;
    }
    // The decoder's pictures are opaque everywhere.
    const std::size_t bytes = picture.shared ? picture.shared->bytes().size() : picture.rgba.size();
    // The byte count above is taken first because a shared picture is moved away here, and the log
    // line below still needs the number.
    const auto texture =
        picture.shared ? host.textures().put_shared_picture(kVideoTexture, std::move(*picture.shared))
                       : host.textures().put_opaque_texture(kVideoTexture, static_cast<std::uint32_t>(picture.width),
                                                            static_cast<std::uint32_t>(picture.height), picture.rgba);
    if (!texture) {
        log::debug(kWindowLog, "a picture of {}x{} with {} bytes was not shown", picture.width, picture.height, bytes);
        return;
    }
    // Reached only with a new texture, so a picture that failed leaves the previous one in place.
    view->video_texture = *texture;
    view->hdr_picture = false;
    view->decoder_note.reset();
    view->picture_width = picture.width;
    view->picture_height = picture.height;
}

}  // namespace

// Runs until the queue is empty and does not wait for more. Three pictures in one pass raise
// `frames` by three but cost a single upload.
void pump_app_events(App& app, platform::WindowHost& host) {
    std::optional<DecodedPicture> newest;
    while (auto event = app.events.try_recv()) {
        std::visit(Overloaded{
                       [&](app_event::Connected& e) { take_connected(app, host, std::move(e)); },
                       [&](app_event::Waking&) { take_waking(app); },
                       [&](app_event::Reconnecting& e) { take_reconnecting(app, e.attempt); },
                       [&](app_event::FromSession& e) { take_session_event(app, host, std::move(e.event)); },
                       [&](app_event::Decoded& e) {
                           if (auto* text = std::get_if<std::string>(&e.result)) {
                               take_decoder_error(app, std::move(*text));
                               return;
                           }
                           auto& picture = std::get<DecodedPicture>(e.result);
                           count_picture(app, picture);
                           // Overwrites an older picture from the same pass, which is then never
                           // uploaded. If the session ends later in the pass, `show_picture` finds
                           // no view and drops the picture.
                           newest = std::move(picture);
                       },
                       [&](app_event::Key& e) {
                           // Keys from the hook are only queued here, in the order they came;
                           // without a session they are dropped.
                           if (SessionView* view = session_view(app)) view->hook_keys.push_back({e.usage, e.down != 0});
                       },
                   },
                   event->value);
    }
    if (newest) show_picture(app, host, std::move(*newest));
}

// The flag changes together with the title; `start_new_session` sets it again for the next
// session.
void show_plain_title(App& app, platform::WindowHost& host) {
    host.set_title("Corvane");
    app.title_names_host = false;
}

// The order decides when several causes apply: the user's own disconnect comes before the host's
// goodbye, and that before the plain reason. The goodbye text comes from the other machine, so its
// control characters are escaped.
std::string session_end_text(bool ended_here, const std::optional<std::string>& host_goodbye, std::string_view reason) {
    if (ended_here) return "The session ended (you disconnected).";
    if (host_goodbye) return fmt::format("The host ended the session: {}", escape_control_characters(*host_goodbye));
    return fmt::format("The session ended ({}).", end_reason_words(reason));
}

void save_host_list(App& app) {
    // The list in memory lacks what could not be read, so saving it would overwrite the hosts
    // still in the file.
    if (!app.host_list_writable) {
        log::warn(kWindowLog, "the list of hosts is not saved: {} is there but could not be read", kHostListFile);
        return;
    }
    (void)save_host_list(app.files, app.hosts);
}

// Removes the host from a copy and puts the copy in place only once it has been saved, so a failed
// save leaves the list in memory as it was.
void forget_saved_host(App& app, std::string_view host_id) {
    HostList kept = app.hosts;
    // An unknown id changes nothing, so nothing is written either.
    if (!forget_host(kept, host_id)) return;
    // A list the window may not save over keeps its hosts in memory alone: nothing to undo there.
    if (app.host_list_writable) {
        if (auto saved = save_host_list(app.files, kept); !saved) {
            // Gone from the window only, the host would be back at the next start.
            if (auto* list = std::get_if<screen::HostList>(&app.screen)) {
                list->notice = fmt::format("The host was not forgotten: the list of paired hosts could not be saved ({}).",
                                           saved.error());
            }
            return;
        }
    }
    app.hosts = std::move(kept);
}

// Writes back to the saved host just the settings marked as changed during the session. Values
// that came from the program's options and were not touched are therefore not stored as the host's
// own.
void remember_session_settings(App& app) {
    SessionView* view = session_view(app);
    if (!view) return;
    // Taken and cleared in one step, so the next call does not save the same changes again. They
    // are cleared even when there is no saved host to receive them.
    const PendingSettings pending = std::exchange(view->pending, PendingSettings{});
    const bool any = pending.sound_group || pending.key_mapping || pending.virtual_display || pending.hdr ||
                     pending.frame_rate || pending.quality;
    HostEntry* entry = current_host(app);
    if (!any || !entry) return;
    HostSettings& settings = entry->settings;
    const SessionChoices& choices = view->choices;
    // These three settings share one mark, so a change to one of them saves them all.
    if (pending.sound_group) {
        settings.sound = choices.sound;
        settings.data_saver = choices.data_saver;
        settings.capture_for_games = choices.capture_for_games;
    }
    if (pending.key_mapping) settings.key_mapping = choices.key_mapping;
    if (pending.virtual_display) settings.virtual_display = choices.virtual_display;
    if (pending.hdr) settings.hdr = choices.hdr;
    if (pending.frame_rate) settings.frame_rate = choices.frame_rate;
    if (pending.quality) {
        settings.bitrate = choices.bitrate;
        // Full resolution is stored as no value: 75 is saved as 75, while 100 clears the setting.
        settings.resolution = choices.resolution < 100 ? std::optional<std::uint32_t>(choices.resolution) : std::nullopt;
    }
    save_host_list(app);
}

}  // namespace corvane::client
