/*
 * Turns a client's hello into a running stream and its answers. Refusals come first, then devices
 * and key mode, then the client's wishes go into the session state, then a stream rebuild is
 * requested and waited for, and last the answers are queued. The order matters: the rebuild is
 * requested only once the state is filled, and the stream's description is read only once the wait
 * has succeeded. A repeated hello takes the same path but skips `wake` and the helper threads.
 * Those threads reach the session through callbacks that share ownership of it.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/platform/machine_name.hpp"
#include "desktop/input_injector.hpp"
#include "desktop/key_injection.hpp"
#include "desktop/pen_injection.hpp"
#include "session/feature_offers.hpp"
#include "session/host_session.hpp"
#include "session/session_handlers.hpp"
#include "session/session_output.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

namespace {

constexpr std::int64_t kHostProtocolVersion = 1;

bool offered(const std::vector<std::string>& features, std::string_view word) {
    return std::ranges::find(features, word) != features.end();
}

// A client that gave no platform matches no list, so it counts neither as having a PC keyboard nor
// as a desktop client.
bool platform_is(const std::optional<std::string>& platform, std::initializer_list<std::string_view> names) {
    return platform && std::ranges::find(names, std::string_view(*platform)) != names.end();
}

// The offered words as a bracketed list of quoted words, the way lists of texts are logged.
std::string quoted_list(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (const char c : words[i]) {
            // Quotes and backslashes inside a word get a backslash, so a word cannot seem to end
            // early in the log: a"b is written as "a\"b".
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

// The last answer also covers a host set to literal keys, since `apple` is false then whatever the
// client's keyboard is.
std::string_view keys_note(bool host_keys, bool apple) {
    if (host_keys) return "as sent (the client translates)";
    if (apple) return "from an Apple keyboard (Command is Ctrl)";
    return "as sent (a PC keyboard)";
}

// A hello's pads replace an earlier hello's: the old ones are unplugged before new ones open.
bool renew_gamepads(HostSession& session, bool wanted) {
    // One lock spans unplugging and opening, so no other holder of it sees the change half done.
    // Moving the old pads out leaves null behind, which stays when the client wants no pads or
    // none can be opened.
    const std::lock_guard lock(session.pads.mutex);
    if (std::unique_ptr<SessionPads> old = std::move(session.pads.value)) old->unplug_gamepads();
    if (wanted && session.services->open_gamepad_bus) {
        session.pads.value = session.services->open_gamepad_bus(session.input->mode);
    }
    return session.pads.value != nullptr;
}

// The process counts the sessions whose client wants the covers; the covers look again at once.
void follow_privacy_change(HostSession& session, bool was_on, bool now_on) {
    // Only a change is counted, so each session adds at most one request at a time: off to on adds
    // one, on to on does nothing, on to off takes it back.
    if (was_on == now_on) return;
    SessionPrivacy& privacy = *session.services->privacy;
    if (now_on) {
        privacy.add_cover_request();
        privacy.start_privacy_thread();
    } else {
        privacy.remove_cover_request();
    }
    // Poked last, so that the covers look when the count has already changed.
    privacy.poke_covers(false);
}

// Everything is read under one lock, so the flags, the rectangle and the scale belong to the same
// moment. Reading has a side effect: `new_stream` is cleared here, so one call alone learns of a
// new stream, and a second caller would take that news from the first.
CursorStreamView cursor_stream_view(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    SessionState& state = session.state;
    CursorStreamView view;
    view.hello_seen = state.welcomed;
    view.video_paused = state.video_paused;
    view.new_stream = std::exchange(state.new_stream, false);
    view.first_keyframe_awaited = state.awaiting_keyframe;
    view.stream_running = state.stream != nullptr;
    // A running stream supplies its own rectangle and scale, and only then is there a pointer
    // report; without one the view falls back to the current display.
    if (state.stream) {
        const RunningStream& stream = *state.stream;
        view.display = platform::ScreenRect{stream.left, stream.top, stream.right, stream.bottom};
        view.scale = stream.display_scale;
        view.pointer = pointer_report(stream.capture.shared());
    } else {
        const platform::Monitor& display = state.current_display;
        view.display = platform::ScreenRect{display.left, display.top, display.right, display.bottom};
        view.scale = display.scale;
    }
    return view;
}

bool session_ended(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    return session.state.ended;
}

// Each callback that needs the session holds its own shared pointer, so the session lives as long
// as the cursor thread keeps them. `ending` is how that thread learns that the session is over.
CursorSession cursor_session(const std::shared_ptr<HostSession>& session) {
    CursorSession cursor;
    cursor.ending = [session] { return session_ended(*session); };
    cursor.take_stream_view = [session] { return cursor_stream_view(*session); };
    cursor.next_sequence = [session] {
        // The number is read and raised under the lock, so two callers at once get different
        // numbers.
        const std::lock_guard lock(session->mutex);
        return session->state.cursor_sequence++;
    };
    cursor.queue_cursor = [session](protocol::CursorShape shape) { queue_control_message(*session, shape); };
    cursor.send_datagram = [session](std::vector<std::uint8_t> bytes) {
        // Without a link the datagram is dropped; nothing is kept for later.
        if (session->link) session->link->send_datagram(bytes);
    };
    cursor.dry_run = session->input->mode == InputMode::DryRun;
    cursor.pointer_position = [session] { return pointer_position(*session->input); };
    return cursor;
}

// The same ownership as for the cursor: the callbacks keep the session alive, and content goes out
// through the control queue.
ClipboardSession clipboard_session(const std::shared_ptr<HostSession>& session) {
    ClipboardSession clipboard;
    clipboard.ending = [session] { return session_ended(*session); };
    clipboard.queue_clipboard = [session](protocol::ClipboardContent content) {
        queue_control_message(*session, content);
    };
    return clipboard;
}

void send_wake_info(HostSession& session) {
    const SessionServices& services = *session.services;
    std::optional<protocol::WakeInfo> wake;
    // A missing lookup service and a lookup that finds no adapter both leave `wake` empty and end
    // in the same log line.
    if (services.wake_adapter_info) wake = services.wake_adapter_info();
    if (!wake) {
        log::info(kSessionLog, "session: no network adapter with a default route and a hardware address; not sending `wake`");
        return;
    }
    // A configured token replaces whatever the lookup put there.
    if (!session.options->wake_token.empty()) wake->token = session.options->wake_token;
    queue_control_message(session, *wake);
}

}  // namespace

void handle_hello(HostSession& session, const protocol::ClientHello& hello) {
    const HostOptions& options = *session.options;
    const SessionServices& services = *session.services;
    log::info(kSessionLog, "session: hello from {}, protocol v{}, viewport {}x{} ({}), platform {}, features {}",
              hello.device_name, hello.protocol_version, hello.viewport.width, hello.viewport.height,
              hello.viewport.layout, hello.platform.value_or("not given"), quoted_list(hello.features));

    // Both refusals stand before any change, so a refused client leaves the pads, the pen, the key
    // mode and the session state as they were.
    if (hello.protocol_version != kHostProtocolVersion) {
        send_bye_and_close(session, fmt::format("protocol version {} not supported (host speaks {})",
                                                hello.protocol_version, kHostProtocolVersion));
        return;
    }
    if (std::ranges::find(hello.codecs, std::string_view("hevc")) == hello.codecs.end()) {
        send_bye_and_close(session, "client does not decode HEVC");
        return;
    }

    const std::vector<std::string> features = hello.features;
    const bool wants_displays = offered(features, "displays");
    const bool pc_keyboard = platform_is(hello.platform, {"linux", "windows", "android"});
    const bool host_keys = offered(features, "hostKeys");
    const bool clipboard_shared = options.clipboard && offered(features, "clipboard");

    const bool gamepads_on = renew_gamepads(session, offered(features, "gamepad"));
    const bool pen_on = set_pen_device(*session.input, offered(features, "pen"));
    // The thread is started only for a client that offers the word, and a thread that does not
    // start counts as no covers.
    const bool privacy_on = offered(features, "privacyScreen") && services.privacy->start_privacy_thread();

    // Any one of the three turns the Command mapping off. A client that names no platform and does
    // not offer `hostKeys` is taken for an Apple keyboard; one that says "linux" has its keys used
    // as sent.
    const bool apple = !pc_keyboard && !host_keys && !options.literal_keys;
    log::info(kSessionLog, "session: keys {}", keys_note(host_keys, apple));
    set_key_mode(*session.input, apple);

    // The displays are asked only when the client offers HDR.
    const bool hdr_on = offered(features, "hdr") && any_display_hdr_on(options);
    bool privacy_was_on = false;
    {
        // A hello starts the client's settings afresh: an earlier region, quality choice, HDR
        // request or pause does not survive it. The exchange hands out the previous covers wish,
        // which follow_privacy_change compares once the lock is released.
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        state.client_name = hello.device_name;
        state.client_viewport = hello.viewport;
        state.displays_offered = wants_displays;
        state.desktop_client = platform_is(hello.platform, {"macos", "linux", "windows"});
        state.hdr_asked = false;
        state.hdr_offered = hdr_on;
        state.quality_bitrate.reset();
        state.quality_scale.reset();
        state.quality_offered = offered(features, "quality");
        state.region.reset();
        state.video_wanted = true;
        state.video_paused = false;
        privacy_was_on = std::exchange(state.covers, privacy_on);
    }
    follow_privacy_change(session, privacy_was_on, privacy_on);

    // The first stream's description travels in `welcome`, so no `stream` is asked for.
    const std::uint64_t ticket = session.stream_switch.request_switch(SWITCH_REBUILD);
    // No lock is held during this wait. When the rebuild fails the client gets a reason and no
    // `welcome`.
    if (!session.stream_switch.wait_switch_done(ticket)) {
        send_bye_and_close(session, "could not start the stream");
        return;
    }
    protocol::StreamDescription stream;
    {
        // Copied out under the lock, so the welcome can be built without holding it.
        const std::lock_guard lock(session.mutex);
        if (session.state.stream_description) stream = *session.state.stream_description;
    }

    // These facts say what really opened, not what was offered: a client may offer `gamepad` while
    // the bus could not be opened, and accept_offers has to know that.
    const OfferFacts facts{.gamepad_bus_open = gamepads_on, .pen_device = pen_on, .covers_available = privacy_on};
    std::vector<std::string> granted = accept_offers(features, session, facts);
    {
        const std::lock_guard lock(session.mutex);
        // Words granted to an earlier hello are cleared first, or they would stay in force beside
        // the new ones.
        session.state.granted.clear();
        for (const auto& word : granted) session.state.granted.grant(word);
    }
    protocol::HostWelcome welcome;
    welcome.protocol_version = kHostProtocolVersion;
    welcome.host_name = options.name;
    welcome.stream = std::move(stream);
    welcome.input_mode = std::string(input_mode_name(session.input->mode));
    // `granted` is moved away here, so the loop that stores its words in the session has to come
    // before.
    welcome.features = std::move(granted);
    welcome.platform = std::string(platform::platform_word());
    queue_control_message(session, welcome);

    bool first_hello = false;
    {
        const std::lock_guard lock(session.mutex);
        // The exchange returns the old value: false on the first hello, true on later ones. It
        // comes after `welcome` is queued, so the cursor's view does not report a first hello as
        // seen before its answer is in the queue.
        first_hello = !std::exchange(session.state.welcomed, true);
    }
    if (first_hello) send_wake_info(session);
    if (wants_displays) services.handlers.send_display_list(session, true);
    if (!first_hello) return;

    // The session must already be owned by a shared pointer for this to work. The return above
    // keeps a repeated hello from starting a second pair of threads, so whether the clipboard is
    // shared is settled by the first hello.
    const std::shared_ptr<HostSession> shared = session.shared_from_this();
    if (services.spawn_cursor_thread) services.spawn_cursor_thread(cursor_session(shared));
    if (clipboard_shared && services.spawn_clipboard_thread) {
        services.spawn_clipboard_thread(clipboard_session(shared), session.clipboard);
    }
}

}  // namespace corvane::host
