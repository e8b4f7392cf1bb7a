/*
 * Applies what the client asks of its stream while the session runs: window size, region, display,
 * pause, data saver, frame rate, HDR, quality and a display of its window's size. A handler
 * compares the state before and after storing the choice, then does as little as it can: send a
 * description, ask for a keyframe, adjust the running encoder or capture, or post a rebuild to the
 * pipeline thread. The virtual display handlers meet in one function that makes or resizes the
 * display and itself asks for the switch, so their callers return without asking for another.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/protocol/view_region.hpp"
#include "desktop/input_desktop.hpp"
#include "desktop/pointer_motion.hpp"
#include "session/bitrate_rules.hpp"
#include "session/host_session.hpp"
#include "session/session_handlers.hpp"
#include "session/session_output.hpp"
#include "session/display_switch.hpp"
#include "session/stream_parameters.hpp"
#include "session/virtual_display_use.hpp"
#include "session/session_log.hpp"

// The client's stream settings. Each handler stores the choice under the session lock, notes in
// the same locked section whether the stream is active (wanted and not paused), and then, with
// the lock released, takes the cheapest step that makes the choice take effect.
namespace corvane::host {

namespace {

// For a change to the display itself: the client needs the new display list as well as the new
// stream description.
constexpr std::uint32_t kRebuildSendAndList = SWITCH_REBUILD | SWITCH_SEND_STREAM | SWITCH_SEND_DISPLAYS;

constexpr std::int64_t kLeastBitrate = 500'000;
constexpr std::int64_t kMostBitrate = 100'000'000;
constexpr double kLeastScale = 0.25;
// The last cut holds a new bitrate back this long; the supervisor raises it afterwards.
constexpr double kCutHoldSeconds = 3.0;

bool active(const SessionState& state) { return state.video_wanted && !state.video_paused; }

struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Clamping comes before the cast, so a negative size turns into the lower bound instead of a huge
// unsigned number. The bounds passed in are even, so clearing the last bit cannot fall below them:
// 1367 gives 1366, and 300 gives 640 for a width.
std::uint32_t even_within(std::int64_t value, std::int64_t low, std::int64_t high) {
    return static_cast<std::uint32_t>(std::clamp(value, low, high)) & ~1u;
}

// A virtual display of the client's window's size: even sides within 640..7680 x 480..4320.
DisplaySize window_display_size(const protocol::Viewport& viewport) {
    return DisplaySize{even_within(viewport.width, 640, 7680), even_within(viewport.height, 480, 4320)};
}

// Two rates cover all requests, so going from 30 to 60 leaves the display alone while 61 moves it
// to 120.
std::uint32_t window_display_refresh(std::uint32_t fps) { return fps <= 60 ? 60 : 120; }

// Whether the running stream already has the size the settings give now; false without a
// viewport or a stream.
bool size_stays(const HostSession& session, const SessionState& state) {
    // The caller holds the session mutex. The size comes from the same function the stream build
    // uses, so the answer matches what a rebuild would produce.
    if (!state.client_viewport || !state.stream_description) return false;
    const StreamSize size = stream_size(*session.options, state.client_viewport->width, state.client_viewport->height,
                                        state.current_display, state.data_saver, state.region, state.quality_scale);
    return state.stream_description->width == size.width && state.stream_description->height == size.height;
}

// Only posts the flags; the building happens on the pipeline thread.
void rebuild(HostSession& session, std::uint32_t bits) { session.stream_switch.request_switch(bits); }

void send_stream_update_through_handlers(HostSession& session) { session.services->handlers.send_stream_update(session); }

// The client's bitrate (or none) as the stream's aim: the client's within its cap, else the
// bitrate computed for the stream last built. A dropped send within the last 3 s holds the
// bitrate in force where it is unless the new aim is lower.
void apply_client_bitrate(BitrateControl& bitrate, std::optional<std::int64_t> asked, double now) {
    // Changes the numbers only; telling the encoder or asking for a rebuild is left to the caller,
    // which holds the session mutex. Without a client bit rate it repeats the arithmetic of the
    // stream build's rule on the size and rate that rule stored.
    bitrate.client_request = asked;
    if (asked) {
        bitrate.target = std::min(*asked, bitrate.ceiling);
    } else {
        std::int64_t pixels = 0;
        // Either product may overflow; the pixel count is then pinned at the largest value, and
        // the maximum option below brings the result back into range.
        if (__builtin_mul_overflow(bitrate.base_width, bitrate.base_height, &pixels) ||
            __builtin_mul_overflow(pixels, bitrate.fps, &pixels)) {
            pixels = std::numeric_limits<std::int64_t>::max();
        }
        const std::int64_t computed = saturating_i64(static_cast<double>(pixels) * bitrate.bits_per_pixel);
        bitrate.target = std::min(bitrate.max_option, std::max(computed, bitrate.floor));
    }
    // With a drop one second ago and 4 Mbit/s in force, an aim of 8 leaves 4 in place, while an
    // aim of 3 takes effect at once.
    if (now - bitrate.last_drop > kCutHoldSeconds || bitrate.target < bitrate.current) bitrate.current = bitrate.target;
}

// For the log: 8,000,000 and 0.5 read "8000 kbps, scale 0.50".
std::string quality_text(std::optional<std::int64_t> bitrate, std::optional<double> scale) {
    std::string text;
    if (bitrate) text = fmt::format("{} kbps", *bitrate / 1000);
    if (scale) {
        if (!text.empty()) text += ", ";
        text += fmt::format("scale {:.2f}", *scale);
    }
    return text.empty() ? std::string("left to the host") : text;
}

}  // namespace

// With a window-sized display in use, a new window size reshapes that display; otherwise the
// stream alone is fitted to the viewport.
void handle_viewport(HostSession& session, const protocol::Viewport& viewport) {
    bool reshape = false;
    {
        const std::lock_guard lock(session.mutex);
        if (const auto& shown = session.state.window_sized_display) {
            const DisplaySize size = window_display_size(viewport);
            reshape = size.width != shown->width || size.height != shown->height;
        }
    }
    if (reshape && session.virtual_display_driver) {
        {
            // Stored first because the call below reads the viewport from the state to choose the
            // display's size. That call takes the session mutex itself, so the lock must be
            // released before it.
            const std::lock_guard lock(session.mutex);
            session.state.client_viewport = viewport;
        }
        if (auto made = make_window_sized_display(session); !made) {
            log::warn(kSessionLog, "virtual display: could not reshape it: {}", made.error());
        }
        return;
    }
    bool stays = false;
    bool is_active = false;
    {
        const std::lock_guard lock(session.mutex);
        session.state.client_viewport = viewport;
        stays = size_stays(session, session.state);
        is_active = active(session.state);
    }
    // Nothing to rebuild now; the stored viewport is read by the next build.
    if (!is_active) return;
    // While a switch is pending, the description compared above belongs to a stream about to be
    // replaced, so an equal size proves nothing and a rebuild is asked for anyway.
    if (stays && !session.stream_switch.switch_pending()) {
        request_keyframe(session);
    } else {
        rebuild(session, kRebuildAndSend);
    }
}

void handle_region(HostSession& session, const protocol::Region& region) {
    const std::optional<protocol::Region> asked = protocol::normalize_region(region);
    // The test pattern has no display to cut a part from, and its size calculation ignores the
    // region.
    if (session.options->source == CaptureSource::TestPattern) return;
    bool changed = false;
    bool stays = false;
    bool is_active = false;
    {
        const std::lock_guard lock(session.mutex);
        changed = session.state.region != asked;
        session.state.region = asked;
        stays = size_stays(session, session.state);
        is_active = active(session.state);
    }
    if (!changed || !is_active) return;
    // A region of another shape usually changes the picture size, which the running encoder cannot
    // follow; the shortcut below is for regions that keep it.
    if (!stays || session.stream_switch.switch_pending()) {
        rebuild(session, kRebuildAndSend);
        return;
    }
    // The same picture size: the running capture takes the new part of the display, and the
    // client learns it from a description with the next generation.
    protocol::StreamDescription description;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        state.generation += 1;
        // The lock was released in between, so the pipeline thread may have taken the stream down
        // since the size was compared.
        if (!state.stream_description) return;
        state.stream_description->region = asked;
        state.stream_description->generation = static_cast<std::int64_t>(state.generation);
        description = *state.stream_description;
    }
    // The description is queued before the capture moves, so the client hears of the new region
    // ahead of the pictures that show it. The keyframe is wanted because the picture content
    // changes as a whole.
    queue_control_message(session, description);
    session.keyframe_wanted->store(true);
    CaptureRegion capture_region;
    if (asked) capture_region = RegionRect{asked->x, asked->y, asked->width, asked->height};
    // The stream is looked up again under the lock, as it may have ended meanwhile.
    const std::lock_guard lock(session.mutex);
    if (session.state.stream) set_capture_region(session.state.stream->capture.shared(), capture_region);
}

void handle_select_display(HostSession& session, std::uint32_t display) {
    const SessionServices& services = *session.services;
    services.handlers.switch_display(session, display, true, "");
    // Moving the keyboard's focus makes sense only where the client's input is injected into a
    // real display.
    if (session.options->source == CaptureSource::TestPattern || session.input->mode != InputMode::Inject) return;
    std::optional<DisplayRect> looked_at;
    {
        const std::lock_guard lock(session.mutex);
        const platform::Monitor& chosen = session.state.current_display;
        // Empty when the switch did not lead to the chosen display; the keyboard then stays where
        // it is.
        if (chosen.id == display) looked_at = DisplayRect{chosen.left, chosen.top, chosen.right, chosen.bottom};
    }
    if (!looked_at || !services.keyboard_follows_front_window) return;
    follow_input_desktop();
    services.keyboard_follows_front_window(*looked_at);
}

void handle_video_paused(HostSession& session, bool paused) {
    {
        const std::lock_guard lock(session.mutex);
        // The exchange returns the old value, so a repeated pause or resume stops here without
        // another rebuild.
        if (std::exchange(session.state.video_paused, paused) == paused) return;
    }
    if (paused) {
        log::info(kSessionLog, "session: video paused by the client; capture and encoding stop");
        // No description is asked for, because a paused session is left without a stream to
        // describe.
        rebuild(session, SWITCH_REBUILD);
    } else {
        log::info(kSessionLog, "session: video resumed by the client");
        rebuild(session, kRebuildAndSend);
    }
}

void handle_data_saver(HostSession& session, bool enabled) {
    bool was = false;
    bool is_active = false;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        // The sound follows the setting even when the stream is inactive or the value is
        // unchanged.
        if (state.sound_capture) state.sound_capture->set_bitrate(enabled ? kSaverSoundBitrate : kSoundBitrate);
        was = std::exchange(state.data_saver, enabled);
        is_active = active(state);
    }
    if (was == enabled) return;
    log::info(kSessionLog, "session: data saver {}", enabled ? "on" : "off");
    // One rebuild is enough: the size, frame rate and bit rate rules each read the data saver flag
    // and tighten their own limits.
    if (is_active) rebuild(session, kRebuildAndSend);
}

void handle_frame_rate(HostSession& session, std::uint32_t fps) {
    // A request for 0 becomes 1, and 240 becomes 120.
    const std::uint32_t asked = std::clamp(fps, 1u, kMostFps);
    const HostOptions& options = *session.options;
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    bool is_active = false;
    std::optional<std::uint32_t> shown_refresh;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        // Computed on both sides of the store to see whether the effective rate moves. On a 60 Hz
        // display, going from 90 to 120 gives 60 both times, so no rebuild is needed.
        before = stream_frame_rate(options, state.asked_fps, state.current_display, state.data_saver);
        state.asked_fps = asked;
        after = stream_frame_rate(options, state.asked_fps, state.current_display, state.data_saver);
        is_active = active(state);
        if (state.window_sized_display) shown_refresh = state.window_sized_display->refresh_hz;
    }
    log::info(kSessionLog, "session: {} frames a second asked for", asked);
    // The streamed display caps the frame rate, so a 60 Hz virtual display must be remade at 120
    // Hz before a request for 120 can count. Making it asks for the rebuild, hence the return.
    if (shown_refresh && session.virtual_display_driver && *shown_refresh != window_display_refresh(asked)) {
        if (auto made = make_window_sized_display(session); !made) {
            log::warn(kSessionLog, "virtual display: could not change its rate: {}", made.error());
        }
        return;
    }
    if (before != after && is_active) {
        rebuild(session, kRebuildAndSend);
    } else {
        // The stream runs on as it is, but the client still gets a description in answer to its
        // request.
        send_stream_update_through_handlers(session);
    }
}

void handle_hdr(HostSession& session, bool enabled) {
    bool was = false;
    bool is_active = false;
    {
        std::unique_lock lock(session.mutex);
        SessionState& state = session.state;
        // A client that was not offered HDR changes nothing. The lock is released first so that
        // the log line is not written under the session mutex.
        if (!state.hdr_offered) {
            lock.unlock();
            log_client_line(session, log::Level::Info, "hdr not offered",
                            "session: HDR asked for by a client that was not offered it; ignored");
            return;
        }
        was = std::exchange(state.hdr_asked, enabled);
        is_active = active(state);
    }
    log::info(kSessionLog, "session: HDR {}", enabled ? "asked for" : "no longer asked for");
    // A rebuild only for a real change on an active stream; otherwise the description alone
    // answers the client.
    if (was != enabled && is_active) {
        rebuild(session, kRebuildAndSend);
    } else {
        send_stream_update_through_handlers(session);
    }
}

void handle_quality(HostSession& session, const protocol::StreamQuality& quality) {
    std::optional<std::int64_t> bitrate;
    // A request for 200,000 is raised to 500,000; no bit rate at all stays empty and leaves the
    // choice to the host.
    if (quality.bitrate) bitrate = std::clamp(*quality.bitrate, kLeastBitrate, kMostBitrate);
    std::optional<double> scale;
    if (quality.scale) {
        // 0.1 is raised to 0.25, while 1.0 or more, like a value that is not finite, ends up as no
        // scale, meaning the full viewport.
        const double value = std::isfinite(*quality.scale) ? std::max(*quality.scale, kLeastScale) : kLeastScale;
        if (std::isfinite(*quality.scale) && value < 1.0) scale = value;
    }

    bool bitrate_changed = false;
    bool scale_changed = false;
    bool stays = false;
    bool is_active = false;
    bool data_saver = false;
    {
        std::unique_lock lock(session.mutex);
        SessionState& state = session.state;
        if (!state.quality_offered) {
            lock.unlock();
            log_client_line(session, log::Level::Info, "quality not offered",
                            "session: a quality from a client that did not say it has the feature; ignored");
            return;
        }
        // Both choices are stored even while the data saver is on or the video is paused, so they
        // are there for a later build. The size is compared only after the scale is stored, since
        // it depends on it.
        bitrate_changed = std::exchange(state.quality_bitrate, bitrate) != bitrate;
        scale_changed = std::exchange(state.quality_scale, scale) != scale;
        stays = size_stays(session, state);
        is_active = active(state);
        data_saver = state.data_saver;
    }
    if (bitrate_changed || scale_changed) {
        std::string_view note;
        if (data_saver) {
            note = " (the data saver is on: kept for later)";
        } else if (!is_active) {
            note = " (no stream now: kept for the next)";
        }
        log::info(kSessionLog, "session: quality {}{}", quality_text(bitrate, scale), note);
    }
    if (!is_active) return;
    // Nothing on the running stream has to move: the data saver overrides both choices, neither
    // changed, or the new scale still ends at the same picture size, as when the captured area
    // already limits it.
    if (data_saver || !(bitrate_changed || scale_changed) || (!bitrate_changed && stays)) {
        send_stream_update_through_handlers(session);
        return;
    }
    const double now = seconds_since_origin();
    if (!stays) {
        // Done before the rebuild is posted, because the build's bit rate rule reads the target
        // and current value left here and carries a cut over in proportion.
        if (bitrate_changed) {
            const std::lock_guard lock(session.mutex);
            apply_client_bitrate(session.state.bitrate, bitrate, now);
        }
        rebuild(session, kRebuildAndSend);
        return;
    }
    // Only the bit rate changed and the size stays, so the running encoder takes the new value
    // without a rebuild.
    std::int64_t current = 0;
    std::int64_t target = 0;
    std::shared_ptr<StreamEncoder> encoder;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        apply_client_bitrate(state.bitrate, bitrate, now);
        current = state.bitrate.current;
        target = state.bitrate.target;
        // Updated here so that the description sent at the end shows the bit rate now in force,
        // not the aim.
        if (state.stream_description) state.stream_description->bitrate = current;
        // Sharing the encoder keeps it alive for the send below, outside the lock, even if the
        // pipeline thread drops the stream meanwhile.
        if (state.stream) encoder = state.stream->encoder;
    }
    if (encoder) encoder->send_bitrate(video_encoder_bitrate(current));
    std::string held;
    if (current < target) held = fmt::format(" (held under {} kbps by a dropped send; it climbs there)", target / 1000);
    log::info(kSessionLog, "session: the stream now aims for {} kbps{}", current / 1000, held);
    send_stream_update_through_handlers(session);
}

void handle_virtual_display(HostSession& session, bool enabled) {
    const SessionServices& services = *session.services;
    if (!enabled) {
        // Here the client is told by the drop itself; the failure path further down passes false
        // because it sends its own message with a reason.
        services.handlers.drop_window_sized_display(session, true);
        return;
    }
    if (!session.virtual_display_driver) {
        queue_control_message(session, protocol::VirtualDisplayState{
                                           .enabled = false,
                                           .reason = "This PC cannot make a display of your window's size: it needs "
                                                     "the Virtual Display Driver, and Corvane running as the service.",
                                       });
        return;
    }
    if (auto made = make_window_sized_display(session); !made) {
        log::warn(kSessionLog, "virtual display: {}", made.error());
        services.handlers.drop_window_sized_display(session, false);
        (void)release_virtual_display(session);
        queue_control_message(session, protocol::VirtualDisplayState{
                                           .enabled = false,
                                           .reason = "This PC could not make a display of your window's size.",
                                       });
        return;
    }
    // Making the display posted a switch; waiting for it puts the reply behind the stream's move.
    // The pipeline thread finishes that switch, so this must not run on it, nor with the session
    // mutex held, which a build needs.
    session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
    queue_control_message(session, protocol::VirtualDisplayState{.enabled = true, .reason = std::nullopt});
}

Status make_window_sized_display(HostSession& session) {
    if (!session.virtual_display_driver) return fail("no virtual display driver");
    // The size used while the client has not sent a viewport.
    DisplaySize size{1920, 1080};
    std::uint32_t refresh = 60;
    {
        const std::lock_guard lock(session.mutex);
        const SessionState& state = session.state;
        if (state.client_viewport) size = window_display_size(*state.client_viewport);
        refresh = window_display_refresh(state.asked_fps.value_or(session.options->fps));
    }
    log::info("corvane::virtual_display", "virtual display: making one of {}x{} at {} Hz", size.width, size.height,
              refresh);
    // Called without the session mutex, so other threads can use the state while the display is
    // being made or resized.
    Result<platform::Monitor> made = size_virtual_display(session, size.width, size.height, refresh);
    if (!made) return fail(std::move(made.error()));

    bool same = false;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        // A resize keeps the first way back. If display 1 was streamed before virtual display 5
        // was made, a second call still records 1; taking the current display would make 5 its own
        // way back.
        const std::uint32_t back_to =
            state.window_sized_display ? state.window_sized_display->return_display_id : state.current_display.id;
        state.window_sized_display = WindowSizedDisplay{
            .width = size.width,
            .height = size.height,
            .display_id = made->id,
            .return_display_id = back_to,
            .refresh_hz = refresh,
        };
        same = state.current_display.id == made->id;
        // The identifier is unchanged but the bounds are not, and the size and frame rate rules
        // read them from here.
        if (same) state.current_display = *made;
    }
    if (same) {
        // The stream already shows the virtual display, which only changed its size.
        center_pointer_on_display(*session.input, input_display(*made), false);
        rebuild(session, kRebuildSendAndList);
    } else {
        // A display with another identifier goes through the full switch, which has the stream
        // rebuilt for it.
        session.services->handlers.switch_display(session, made->id, true, "");
    }
    return {};
}

}  // namespace corvane::host
