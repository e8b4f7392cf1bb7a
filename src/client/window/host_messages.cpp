/*
 * Applies one event from the host to the SessionView. handle_host_event picks the handler by the
 * event's type; the welcome sets up input, clipboard, sound and the first requests, and later
 * events each replace their own part of that state. Cursor shapes and display previews are kept as
 * named textures: the view's two maps hold the names, so an entry and its texture have to go
 * together. Answers to the host leave through view.client_session.
 */
#include "window/host_messages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/client/welcome_capabilities.hpp"
#include "corvane/link/device_name.hpp"
#include "media/still_pictures.hpp"
#include "window/peer_text.hpp"
#include "window/session_toggles.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

// The quality window clamps its frame rate to the same 1 to 120, so change both together.
constexpr std::uint32_t kHighestFrameRate = 120;
// Pointer positions run from 0 to this value along either axis, whatever the display's size in
// pixels.
constexpr std::uint16_t kDisplayEdge = 65535;

// The host's words as one log line that says what the host sent.
std::string loggable_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ", ";
        // Escaped, so that a line feed in a host's word cannot start a log line of its own.
        out += escape_control_characters(word);
    }
    return out;
}

// The session's choices that the host hears of at once, each only when the host offers it.
void send_first_requests(SessionView& view) {
    // Needs view.client_session. Choices at their default send nothing: a switch that is off, 60
    // frames a second, full resolution, no bitrate.
    ClientSession& session = *view.client_session;
    const SessionChoices& choices = view.choices;
    if (choices.data_saver && host_offers(view, "dataSaver")) session.queue_control(protocol::DataSaver{true});
    if (choices.virtual_display && host_offers(view, "virtualDisplay")) {
        session.queue_control(protocol::VirtualDisplayState{.enabled = true, .reason = std::nullopt});
    }
    if (choices.frame_rate != 60 && host_offers(view, "frameRate")) {
        session.queue_control(protocol::FrameRate{std::clamp<std::uint32_t>(choices.frame_rate, 1, kHighestFrameRate)});
        // Lets take_stream tell the user if the next stream description falls short of the rate
        // asked for.
        view.frame_rate_asked = true;
    }
    if (choices.hdr && host_offers(view, "hdr")) session.queue_control(protocol::Hdr{true});

    std::optional<std::int64_t> bitrate;
    if (choices.bitrate) {
        bitrate = static_cast<std::int64_t>(std::clamp(*choices.bitrate, kQualityBitrateFloor, kQualityBitrateCeiling));
    }
    std::optional<double> scale;
    // The resolution is a percentage: 75 gives 0.75, 10 is raised to 0.25, and 100 or more leaves
    // the scale empty.
    if (choices.resolution < 100) scale = std::max(static_cast<double>(choices.resolution) / 100.0, 0.25);
    if ((bitrate || scale) && host_offers(view, "quality")) session.set_quality(bitrate, scale);
}

// The input state for this host: nothing held, the pointer free, the host's kind of keys and
// pointer; the pointer's speed and the games rule's choice stay.
void reset_input_for(SessionView& view, platform::WindowHost& window, const WelcomeCapabilities& caps) {
    InputState& input = view.input;
    // A host that is neither Windows nor Linux gets the Mac key handling.
    const bool mac_host = caps.platform == HostPlatform::Other;
    key_state_reset(input.keys, mac_host, view.choices.key_mapping);
    input.buttons.held.clear();
    if (input.mouse_captured) {
        // A capture from before this welcome must not keep the pointer when the state says free.
        window.set_cursor_grab(false);
        window.set_cursor_visible(true);
    }
    input.mouse_captured = false;
    input.captured_for_game = false;
    input.host_pointer_hidden = false;
    input.pointer_shown = true;
    input.games_timer_ms.reset();
    input.motion_remainder = {};
    input.wheel_remainder = {};
    input.window_modifiers.clear();
    input.whole_unit_pointer = caps.mouse;
    input.host_platform = caps.platform == HostPlatform::Windows ? 1 : caps.platform == HostPlatform::Linux ? 2 : 0;
    input.buttons.captured = false;
    input.buttons.host_mouse = caps.mouse;
}

void share_clipboard(SessionView& view) {
    // An unset clipboard factory and one that returns null end the same way: a warning, and a
    // session without clipboard sharing.
    auto local = view.devices.clipboard ? view.devices.clipboard() : nullptr;
    if (!local) {
        log::warn(kWindowLog, "clipboard: not shared: this computer's clipboard cannot be reached");
        return;
    }
    // The number is read before local is moved into the share. Pending marks the text already on
    // the clipboard as still to be offered, although no change follows.
    view.clipboard_sequence = local->sequence_number();
    view.clipboard = ClipboardShare{.echo = {}, .local = std::move(local)};
    view.clipboard_pending = true;
}

void take_welcome(SessionView& view, platform::WindowHost& window, protocol::HostWelcome welcome) {
    log::info(kWindowLog, "welcome from {} ({}), input {}, features [{}]", escape_control_characters(welcome.host_name),
              escape_control_characters(welcome.platform.value_or("platform not given")),
              escape_control_characters(welcome.input_mode), loggable_words(welcome.features));
    // The name is the host's own word for itself: the log says what came, but the title bar, the
    // window's title and the panels show it cleaned and cut, as any device's name from elsewhere.
    welcome.host_name = link::clean_device_name(welcome.host_name);
    window.set_title(fmt::format("Corvane - {}", window_system_text(welcome.host_name)));
    // Worked out while welcome is still whole; it is moved into the view a few lines below.
    const WelcomeCapabilities caps = welcome_capabilities(welcome);
    reset_input_for(view, window, caps);
    if (caps.clipboard && view.choices.clipboard) share_clipboard(view);
    view.host_caps = caps;
    // Copied before the move on the next line, which may leave welcome's stream empty.
    view.stream = welcome.stream;
    view.welcome = std::move(welcome);
    ensure_keyboard_hook(view);
    set_system_keys(view, view.keys.system_keys);
    if (!view.put_away_mark) apply_sound(view);
    send_first_requests(view);
    // With the mark set, the session is set up and its requests are queued, but the sound is not
    // applied, the keyboard hook is switched off and the controllers are not started.
    if (view.put_away_mark) {
        if (view.keys.keyboard_hook) view.keys.keyboard_hook->set_active(false);
        pause_for_corner(view);
        return;
    }
    start_controllers(view);
}

void take_stream(SessionView& view, protocol::StreamDescription stream) {
    // The exchange clears the flag on any stream description, so one request brings at most one
    // notice: asked for 120 and given 60, the user is told once, and a later description at 60
    // stays silent.
    if (std::exchange(view.frame_rate_asked, false) && static_cast<std::int64_t>(view.choices.frame_rate) > stream.fps) {
        show_notice(view, fmt::format("The host gives {} frames a second: its display or the data saver allows no more.",
                                      stream.fps));
    }
    view.stream = std::move(stream);
}

void take_cursor(SessionView& view, platform::GuiTextures& textures, const protocol::CursorShape& shape) {
    // A message without a picture, or with one that cannot be read, leaves the stored shapes as
    // they are.
    if (!shape.png) return;
    const auto picture = read_cursor_png(*shape.png);
    if (!picture) return;
    // A shape with a known id replaces its own entry and needs no room.
    if (!view.cursor_shapes.contains(shape.id) && view.cursor_shapes.size() >= kMostCursorShapes) {
        // The shape that is not the host's pointer now and has the lowest id makes room.
        auto victim = view.cursor_shapes.begin();
        // With ids 3, 5 and 8 and the host's pointer on 3, shape 5 goes. Stepping past the first
        // entry relies on a second one, so kMostCursorShapes must be at least 2.
        if (view.host_pointer && victim->first == view.host_pointer->shape) ++victim;
        textures.release_texture(victim->second.name);
        view.cursor_shapes.erase(victim);
    }
    const std::string name = fmt::format("cursor-{}", shape.id);
    const auto texture = textures.put_texture(name, picture->width, picture->height, picture->rgba);
    if (!texture) return;
    // Size and hot spot are the message's own, while the texture has the decoded picture's size;
    // the two need not agree.
    view.cursor_shapes[shape.id] = CursorTexture{.name = name, .texture = *texture, .width = shape.width,
                                                 .height = shape.height, .hot_x = shape.hot_x, .hot_y = shape.hot_y};
}

void take_pointer(SessionView& view, const ClientEvent::CursorPosition& report) {
    InputState& input = view.input;
    view.host_draws_pointer = report.in_picture;
    // Runs before host_pointer is overwritten, since the view follows the step from the old
    // position to the new one. Dividing by 65535 turns both into fractions of the picture; the
    // first report has no old position and moves nothing.
    if (input.mouse_captured && view.host_pointer) {
        view_follow_point(view.view, Point{view.host_pointer->x / 65535.0, view.host_pointer->y / 65535.0},
                          Point{report.x / 65535.0, report.y / 65535.0});
    }
    view.host_pointer = HostPointer{.x = report.x, .y = report.y, .visible = report.on_display, .shape = report.shape};
    // A pointer at the picture's edge counts as shown: a host hides it there when it leaves.
    const bool shown = report.on_display || report.x == 0 || report.y == 0 || report.x == kDisplayEdge ||
                       report.y == kDisplayEdge;
    // Only a change between shown and hidden goes further, so repeated reports do not restart the
    // games timer.
    if (shown == input.pointer_shown) return;
    input.pointer_shown = shown;
    input.games_timer_ms.reset();
    if (shown) {
        input.host_pointer_hidden = false;
        // Asks for the release of a capture made for a game; one the user made stays.
        if (input.mouse_captured && input.captured_for_game) input.pending_capture = false;
        return;
    }
    // Noted only when the games rule is on and the pointer is still free; a captured pointer needs
    // no second capture.
    input.host_pointer_hidden = view.choices.capture_for_games && !input.mouse_captured;
}

void take_displays(SessionView& view, platform::GuiTextures& textures, protocol::DisplayList list) {
    // The texture is released inside the predicate because its name is gone once the entry is
    // erased.
    std::erase_if(view.preview_textures, [&](const auto& entry) {
        const bool listed = std::ranges::any_of(list.displays, [&](const auto& d) { return d.id == entry.first; });
        if (!listed) textures.release_texture(entry.second.name);
        return !listed;
    });
    // Compared before the new list replaces the old one. The first list of a session has nothing
    // to differ from and so is no change.
    const bool changed = view.displays && view.displays->current != list.current;
    view.displays = std::move(list);
    if (!changed) return;
    InputState& input = view.input;
    input.host_pointer_hidden = false;
    input.games_timer_ms.reset();
    input.pointer_shown = true;
    // On another display any capture is asked to end, the user's own included, unlike in
    // take_pointer.
    if (input.mouse_captured) input.pending_capture = false;
}

void take_virtual_display(SessionView& view, const protocol::VirtualDisplayState& state) {
    // A reason counts only when the display is off: enabled with a reason still shows the first
    // notice.
    if (state.enabled) show_notice(view, std::string_view("The host made a display of this window's size."));
    else if (state.reason) show_notice(view, *state.reason);
    else show_notice(view, std::string_view("Back to the host's own displays."));
}

void take_preview(SessionView& view, platform::GuiTextures& textures, const protocol::DisplayPreview& preview) {
    const bool known = view.preview_textures.contains(preview.id);
    // When full, a new preview is turned away before it is decoded, where take_cursor would make
    // room; a known id is still refreshed. Room comes back when take_displays drops displays that
    // are no longer listed.
    if (!known && view.preview_textures.size() >= kMostPreviews) return;
    const auto picture = read_preview_jpeg(preview.jpeg);
    if (!picture) return;
    const std::string name = fmt::format("preview-{}", preview.id);
    const auto texture = textures.put_texture(name, picture->width, picture->height, picture->rgba);
    if (!texture) return;
    view.preview_textures[preview.id] =
        PreviewTexture{.name = name, .texture = *texture, .width = picture->width, .height = picture->height};
}


void take_clipboard(SessionView& view, const std::string& text) {
    if (!view.clipboard || view.put_away_mark) return;
    ClipboardShare& share = *view.clipboard;
    // The present text goes into the decision along with the echo record; an empty answer means
    // that nothing is to be written.
    const auto current = share.local->read_text(protocol::kClipboardTextLimit);
    const auto to_write = protocol::clipboard_to_apply(
        share.echo, text, current ? std::optional<std::string_view>(*current) : std::nullopt);
    if (!to_write) return;
    const auto written = share.local->write_text(*to_write);
    // After a failed write the sequence number and the pending mark stay, so a local change still
    // waiting to be offered is not lost.
    if (!written) {
        log::warn(kWindowLog, "clipboard: {}", written.error().chain_text());
        return;
    }
    log::info(kWindowLog, "clipboard: took {} character(s) from the host", character_count(*to_write));
    // The window's own write is no change to offer back; a change another program made since
    // is one.
    view.clipboard_sequence = *written;
    view.clipboard_pending = false;
}

}  // namespace

void handle_host_event(SessionView& view, platform::WindowHost& host, ClientEvent event) {
    // The event is this function's own, and the handlers take its parts by non-const reference, so
    // that large payloads such as frames and lists are moved, not copied.
    std::visit(Overloaded{
                   [&](ClientEvent::Welcome& e) { take_welcome(view, host, std::move(e.welcome)); },
                   [&](ClientEvent::Stream& e) { take_stream(view, std::move(e.stream)); },
                   [&](ClientEvent::Video& e) {
                       // Without a decoder the frame is dropped, and no keyframe is asked for.
                       if (!view.decoder) return;
                       // A decoder that fell behind drops to the next keyframe: ask for it, as
                       // for a decoder error.
                       const auto result = view.decoder->submit_frame(std::move(e.frame));
                       if (result == SubmitResult::Dropped && view.client_session) {
                           view.client_session->ask_for_keyframe();
                       }
                   },
                   [&](ClientEvent::Cursor& e) { take_cursor(view, host.textures(), e.shape); },
                   [&](ClientEvent::CursorPosition& e) { take_pointer(view, e); },
                   [&](ClientEvent::Stats& e) { view.host_stats = std::move(e.report); },
                   [&](ClientEvent::Displays& e) { take_displays(view, host.textures(), std::move(e.displays)); },
                   [&](ClientEvent::VirtualDisplay& e) { take_virtual_display(view, e.state); },
                   [&](ClientEvent::DisplayPreview& e) { take_preview(view, host.textures(), e.preview); },
                   [&](ClientEvent::Windows& e) { view.windows = std::move(e.windows); },
                   [&](ClientEvent::Clipboard& e) { take_clipboard(view, e.text); },
                   [&](ClientEvent::Path& e) { log::info(kWindowLog, "path {}", link::display_text(e.kind)); },
                   [&](ClientEvent::Bye& e) { view.host_goodbye = std::move(e.reason); },
                   // Text focus and window previews change nothing here; the pump keeps wake
                   // information and the end.
                   [](auto&) {},
               },
               event.value);
}

// Empties both maps and releases their textures, except a preview equal to keep: its name is
// returned, and the caller must release it, as the view no longer knows it. Cursor textures are
// released even if keep names one, and the result is empty when no preview matches.
std::optional<std::string> release_session_textures(SessionView& view, platform::GuiTextures& textures,
                                                    std::optional<platform::GuiTextureId> keep) {
    std::optional<std::string> kept;
    for (const auto& [id, shape] : view.cursor_shapes) textures.release_texture(shape.name);
    for (const auto& [id, preview] : view.preview_textures) {
        if (keep && preview.texture == *keep) kept = preview.name;
        else textures.release_texture(preview.name);
    }
    view.cursor_shapes.clear();
    view.preview_textures.clear();
    return kept;
}

// Searches by texture name, not by id. After release_session_textures it is false for every name,
// the kept one included.
bool owns_texture(const SessionView& view, std::string_view name) {
    return std::ranges::any_of(view.preview_textures, [name](const auto& entry) { return entry.second.name == name; }) ||
           std::ranges::any_of(view.cursor_shapes, [name](const auto& entry) { return entry.second.name == name; });
}

}  // namespace corvane::client
