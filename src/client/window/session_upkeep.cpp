/*
 * Does a session's regular housekeeping: it measures and reports statistics, picks HDR or tone
 * mapping, lays out bar and picture, and tells the host which size, region and clipboard text
 * apply. `session_upkeep_before_view` runs the first part in a fixed order, and the layout it
 * returns is also the one the requested viewport is worked out from. Edge resizing, the clipboard
 * and region requests are entry points of their own. Time points and last-sent values in the
 * session view hold back repeats, so frequent calls do not flood the host.
 */
#include "window/session_upkeep.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "corvane/base/log.hpp"
#include "corvane/link/path_kind.hpp"
#include "window/session_toggles.hpp"

namespace corvane::client {

namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds kStatsInterval{1};
constexpr std::chrono::seconds kHdrCheckInterval{1};
// Viewports smaller than this many pixels each way are a window being folded away, not a size
// to stream at.
constexpr std::int64_t kSmallestViewport = 64;
// The bar stays wide enough for its buttons when the picture is narrow.
constexpr float kWidestNarrowBar = 960.0f;
// The wait for the first look after a new size appears; while that size is still settling, further
// looks follow at the shorter interval below.
constexpr milliseconds kSettleRepaint{260};
constexpr milliseconds kSettleCheck{60};

double seconds(SteadyTime::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Decides both whether the host already has a size and whether a waiting size has changed again.
bool same_viewport(const protocol::Viewport& a, const protocol::Viewport& b) {
    return a.width == b.width && a.height == b.height && a.scale == b.scale && a.layout == b.layout;
}

// Starts with a comma because it is put straight after the key text, and is empty without an
// active hook. An active hook with system shortcuts off takes just the Windows key.
std::string hook_note(const SessionView& view) {
    const auto& hook = view.keys.keyboard_hook;
    if (!hook || !hook->is_active()) return {};
    return view.keys.system_keys ? ", system shortcuts taken" : ", the Windows key taken";
}

std::string mouse_note(const SessionView& view) {
    if (!view.input.mouse_captured) return "pointing";
    return view.host_caps.mouse ? "captured" : "captured (as a trackpad: the host has no `mouse`)";
}

// The aspect of the picture in full screen: the shown display's, else an unzoomed picture's.
std::optional<double> picture_aspect(const SessionView& view) {
    if (view.displays) {
        for (const auto& display : view.displays->displays) {
            // A current display listed without a size is passed over, so the picture's own size
            // can still answer.
            if (display.id == view.displays->current && display.width > 0 && display.height > 0) {
                return display.width / display.height;
            }
        }
    }
    // A zoomed picture may be only the region asked for in `request_region`, whose shape need not
    // be the display's.
    if (view.view.zoom <= ZoomConstants::kZoomedThreshold && view.picture_width > 0 && view.picture_height > 0) {
        return static_cast<double>(view.picture_width) / static_cast<double>(view.picture_height);
    }
    return std::nullopt;
}

// At least one flag must be true, since with none the last line answers Bottom. In a window so
// narrow that left and right both hold, left wins.
platform::ResizeEdge edge_of(bool left, bool right, bool top, bool bottom) {
    using platform::ResizeEdge;
    if (left) return top ? ResizeEdge::TopLeft : bottom ? ResizeEdge::BottomLeft : ResizeEdge::Left;
    if (right) return bottom ? ResizeEdge::BottomRight : top ? ResizeEdge::TopRight : ResizeEdge::Right;
    return top ? ResizeEdge::Top : ResizeEdge::Bottom;
}

// Opposite edges and opposite corners share a cursor, as they are dragged along the same line.
ImGuiMouseCursor resize_cursor(platform::ResizeEdge edge) {
    using platform::ResizeEdge;
    switch (edge) {
        case ResizeEdge::TopLeft:
        case ResizeEdge::BottomRight: return ImGuiMouseCursor_ResizeNWSE;
        case ResizeEdge::BottomLeft:
        case ResizeEdge::TopRight: return ImGuiMouseCursor_ResizeNESW;
        case ResizeEdge::Left:
        case ResizeEdge::Right: return ImGuiMouseCursor_ResizeEW;
        case ResizeEdge::Top:
        case ResizeEdge::Bottom: return ImGuiMouseCursor_ResizeNS;
    }
    // Reached only by a value outside the enumerators.
    return ImGuiMouseCursor_Arrow;
}

}  // namespace

// Numbers the host has not reported show as 0, and a stream not yet known leaves its place blank.
// The byte total is read from the view, so the caller must add the newest bytes first.
std::string stats_overlay_text(const SessionView& view, const StatsNumbers& n) {
    const std::string stream =
        view.stream ? fmt::format("{}x{} {}", view.stream->width, view.stream->height, view.stream->source) : std::string();
    const double host_fps = view.host_stats ? view.host_stats->fps.value_or(0.0) : 0.0;
    const double host_encode = view.host_stats ? view.host_stats->codec_ms.value_or(0.0) : 0.0;
    // Shown as on only when the host can honour it, whatever the user chose.
    const bool data_saver = view.choices.data_saver && session_live(view) && host_offers(view, "dataSaver");
    return fmt::format(
        "{:.0f} fps  {:.0f} kbps  {}\nage {:.0f} ms  decode {:.1f} ms  rtt {} ms\n{}  host {:.0f} fps, encode {:.1f} ms\n"
        "keys {}{}  mouse {}  clipboard {}\nsound {}  microphone {}  data saver {}  zoom {:.1f}x  data {:.1f} MB",
        n.fps, n.kbps, n.path, n.age_ms, n.decode_ms, n.round_trip_ms, stream, host_fps, host_encode,
        view.host_caps.host_keys ? "translated here" : "as an older host expects", hook_note(view), mouse_note(view),
        view.clipboard ? "shared" : "not shared", sound_playing(view) ? "on" : "off", view.recorder ? "on" : "off",
        data_saver ? "on" : "off", view.view.zoom, static_cast<double>(view.received_bytes_total) / 1'000'000.0);
}

void report_statistics(SessionView& view, SteadyTime now) {
    const double elapsed = seconds(now - view.last_stats_at);
    // Until a second has passed the counts simply go on growing. The rates below divide by the
    // time that really passed: 90 frames in 1.5 s give 60 fps, and 1,500,000 bytes in that time
    // give 8000 kbps.
    if (elapsed < seconds(kStatsInterval)) return;
    view.last_stats_at = now;
    ClientSession& session = *view.client_session;
    const ArrivalCounters arrived = session.take_arrival_counters();
    view.received_bytes_total += arrived.arrived_bytes;
    // Stands in for the frame count in the averages, so that a second without frames does not
    // divide by zero.
    const double n = view.frames == 0 ? 1.0 : static_cast<double>(view.frames);
    StatsNumbers numbers{
        .fps = static_cast<double>(view.frames) / elapsed,
        .kbps = static_cast<double>(arrived.arrived_bytes) * 8.0 / 1000.0 / elapsed,
        .age_ms = view.age_ms_sum / n,
        .decode_ms = view.decode_ms_sum / n,
    };
    view.shown_fps = numbers.fps;
    view.shown_kbps = numbers.kbps;
    // Without a link the defaults of `LinkStats` fill the round trip and the path.
    const link::LinkStats link = view.link ? view.link->link_stats() : link::LinkStats{};
    numbers.round_trip_ms = link.round_trip_ms;
    numbers.path = std::string(link::display_text(link.path_kind));

    protocol::StatsReport report{
        .fps = numbers.fps,
        .kbps = numbers.kbps,
        .frames_dropped = static_cast<std::int64_t>(arrived.frame_gaps),
        .codec_ms = std::nullopt,
        .frame_age_ms = std::nullopt,
        .rtt_ms = session.min_round_trip(),
    };
    // With no frames there is no average to speak of, so the host gets absent values instead of a
    // misleading 0 ms.
    if (view.frames > 0) {
        report.codec_ms = numbers.decode_ms;
        report.frame_age_ms = numbers.age_ms;
    }
    session.queue_control(report);
    view.stats_text = stats_overlay_text(view, numbers);
    // The count and both sums start over together, since the averages divide one by the other.
    view.frames = 0;
    view.decode_ms_sum = 0;
    view.age_ms_sum = 0;
}

// Opens or closes the HDR view as the screen and the stream change. `hdr_view_failed` holds back
// further tries after a failure, which would otherwise be repeated on each call.
void choose_hdr_view(SessionView& view, SteadyTime now) {
    if (!view.window_handle) return;
    // Asking the system for the screen's colour is slow: at most once a second.
    if (!view.last_hdr_check || now - *view.last_hdr_check >= kHdrCheckInterval) {
        // Without a way to ask, the screen counts as not HDR.
        const bool in_hdr = view.devices.screen_is_hdr && view.devices.screen_is_hdr(*view.window_handle);
        // Logs the first answer and after that only changes, not each check.
        if (!view.last_hdr_check || in_hdr != view.screen_in_hdr) {
            log::info(kWindowLog, "HDR: the window's screen is {}", in_hdr ? "in HDR" : "not in HDR");
        }
        view.screen_in_hdr = in_hdr;
        view.last_hdr_check = now;
    }
    // Both sides must be HDR: an HDR screen with an ordinary stream, or the reverse, closes the
    // view.
    const bool wanted = view.screen_in_hdr && view.stream_hdr;
    if (!wanted) {
        if (view.hdr_view) log::info(kWindowLog, "HDR: the view is closed, the picture is tone-mapped");
        view.hdr_view.reset();
        view.hdr_picture = false;
        // Forgets an earlier failure, so moving to an ordinary screen and back to an HDR one
        // allows a new try.
        view.hdr_view_failed = false;
    } else if (!view.hdr_view && !view.hdr_view_failed) {
        // Starts as a failure, so a missing `open_hdr_output` takes the same path as an output
        // that would not open.
        Result<HdrView> made = fail("no HDR output");
        if (view.devices.open_hdr_output) {
            auto output = view.devices.open_hdr_output(*view.window_handle);
            made = output ? create_hdr_view(std::move(*output)) : Result<HdrView>(fail(std::move(output.error())));
        }
        if (made) {
            view.hdr_view.emplace(std::move(*made));
            log::info(kWindowLog, "HDR: the picture is shown in HDR");
        } else {
            log::warn(kWindowLog, "HDR: cannot be shown as HDR, tone-mapped instead: {}", made.error().chain_text());
            view.hdr_view_failed = true;
        }
    }
    // Repeated on each call, so a decoder created after the view still learns which output to
    // produce.
    if (view.decoder) view.decoder->set_hdr_output(view.hdr_view.has_value());
}

// For a view that fails after it was opened. The failure flag keeps `choose_hdr_view` from
// reopening it until HDR has stopped being wanted, and the decoder is told here without waiting
// for the next upkeep.
void drop_hdr_view(SessionView& view, const Error& error) {
    log::warn(kWindowLog, "HDR: the view failed, tone-mapped instead: {}", error.chain_text());
    view.hdr_view.reset();
    view.hdr_picture = false;
    view.hdr_view_failed = true;
    if (view.decoder) view.decoder->set_hdr_output(false);
}

TitleBarLayout lay_out_session(const SessionView& view, float width, float height, bool full_screen) {
    if (!full_screen) {
        // The picture has the part below the bar: the area the viewport asks the host for.
        return TitleBarLayout{.picture = PointRect{0, kWindowBarHeight, width, std::max(height, kWindowBarHeight)},
                              .bar = PointRect{0, 0, width, kWindowBarHeight}};
    }
    // The bar's height is taken off first, so the picture and the bar fit on the screen together.
    const float room = std::max(height - kFullScreenBarHeight, 0.0f);
    float w = width;
    float h = room;
    // An aspect that is zero, negative, infinite or not a number is ignored and the picture fills
    // the room. Otherwise the tighter side decides: in 1920 by 1000 points, an aspect of 1.6 gives
    // 1600 by 1000, and an aspect of 2 gives 1920 by 960.
    if (const auto aspect = picture_aspect(view); aspect && std::isnormal(*aspect) && *aspect > 0) {
        w = std::min(width, room * static_cast<float>(*aspect));
        h = w / static_cast<float>(*aspect);
    }
    const float left = (width - w) / 2.0f;
    // Picture and bar are centred as one block, with the bar directly under the picture.
    const float top = (height - h - kFullScreenBarHeight) / 2.0f;
    // A picture 600 points wide gets a bar of 960 on a 1920-point screen, but of 800 on an
    // 800-point one. A picture wider than 960 gets a bar of its own width.
    const float bar_width = std::max(w, std::min(width, kWidestNarrowBar));
    const float bar_left = (width - bar_width) / 2.0f;
    return TitleBarLayout{
        .picture = PointRect{left, top, left + w, top + h},
        .bar = PointRect{bar_left, top + h, bar_left + bar_width, top + h + kFullScreenBarHeight},
    };
}

protocol::Viewport wanted_viewport(const TitleBarLayout& layout, float width, float height, bool full_screen,
                                   float pixels_per_point, const WindowOptions& options) {
    // `lay_out_session` fills in the picture in both its branches; the window's size less the bar
    // serves a layout without one.
    const float w = layout.picture ? layout.picture->width() : width;
    const float h = layout.picture ? layout.picture->height() : height - kWindowBarHeight;
    return window_viewport(w, h, pixels_per_point, full_screen, options.max_stream_width, options.max_stream_height);
}

void follow_minimised(SessionView& view, bool minimised) {
    // Acts only when the state changes, so the host gets one pause or resume for each change.
    if (minimised == view.minimized) return;
    view.minimized = minimised;
    ClientSession& session = *view.client_session;
    if (minimised) {
        // Reads and clears the flag in one step, so previews are called off once, and only if they
        // were on.
        if (std::exchange(view.previews_on, false)) {
            session.queue_control(protocol::DisplayPreviewRequest{.enabled = false, .max_width = std::nullopt,
                                                                  .interval_ms = std::nullopt});
        }
        session.queue_control(protocol::VideoPaused{true});
        return;
    }
    session.queue_control(protocol::VideoPaused{false});
}

// Holds a new size back until it has stayed the same for `kViewportSettling`. A quick drag through
// widths 800 and 900 that rests at 1000 sends only 1000.
void settle_viewport(SessionView& view, const protocol::Viewport& wanted, SteadyTime now, platform::Repainter& repainter) {
    // Back at the size the host already has, so a size still waiting is dropped unsent.
    if (same_viewport(wanted, view.viewport_sent)) {
        view.pending_viewport.reset();
        return;
    }
    // A different size replaces the waiting one and restarts its wait.
    if (!view.pending_viewport || !same_viewport(view.pending_viewport->first, wanted)) {
        view.pending_viewport.emplace(wanted, now);
        // Once the drag ends there may be no input to cause another frame, so the next look has to
        // be asked for.
        repainter.request_repaint_after(kSettleRepaint);
        return;
    }
    if (now - view.pending_viewport->second < kViewportSettling) {
        repainter.request_repaint_after(kSettleCheck);
        return;
    }
    view.viewport_sent = view.pending_viewport->first;
    view.pending_viewport.reset();
    view.client_session->set_viewport(view.viewport_sent);
}

TitleBarLayout session_upkeep_before_view(SessionView& view, platform::WindowHost& window,
                                          const WindowOptions& options, SteadyTime now) {
    report_statistics(view, now);
    choose_hdr_view(view, now);
    // Read once, so that the layout, the viewport and the minimised test all speak of the same
    // window.
    const platform::WindowState state = window.state();
    const TitleBarLayout layout = lay_out_session(view, state.inner_width, state.inner_height, state.full_screen);
    const protocol::Viewport wanted =
        wanted_viewport(layout, state.inner_width, state.inner_height, state.full_screen, state.pixels_per_point, options);
    follow_minimised(view, state.minimised);
    // Both sides must reach the limit: 64 by 64 passes, 63 by 900 does not. The size last sent
    // then stays in force.
    if (!state.minimised && wanted.width >= kSmallestViewport && wanted.height >= kSmallestViewport) {
        settle_viewport(view, wanted, now, *window.repainter());
    }
    return layout;
}

std::optional<platform::ResizeEdge> edge_near(float x, float y, float width, float height) {
    // Written as a negated test so that a coordinate that is not a number also counts as outside.
    if (!(x >= 0 && x <= width && y >= 0 && y <= height)) return std::nullopt;
    // The comparisons are strict: a pointer exactly `kResizeEdge` from a side is already in the
    // interior.
    const bool left = x < kResizeEdge;
    const bool right = x > width - kResizeEdge;
    const bool top = y < kResizeEdge;
    const bool bottom = y > height - kResizeEdge;
    if (!left && !right && !top && !bottom) return std::nullopt;
    return edge_of(left, right, top, bottom);
}

void resize_from_edges(platform::WindowHost& window, const platform::WindowState& state,
                       const platform::FrameInput& input) {
    // A full-screen or maximised window has no free edges to drag, and without a pointer there is
    // no position to test.
    if (state.full_screen || state.maximised || !input.pointer) return;
    const auto edge = edge_near((*input.pointer)[0], (*input.pointer)[1], state.inner_width, state.inner_height);
    if (!edge) return;
    ImGui::SetMouseCursor(resize_cursor(*edge));
    // The cursor changes on hovering alone, while the resize needs a primary press among this
    // frame's events. A button already held when the pointer reaches the edge starts nothing.
    const bool pressed = std::ranges::any_of(input.events, [](const platform::InputEvent& event) {
        const auto* button = std::get_if<platform::input::Button>(&event);
        return button && button->pressed && button->button == platform::PointerButton::Primary;
    });
    if (pressed) window.begin_resize(*edge);
}

void watch_clipboard(SessionView& view, bool focused) {
    // The stored number is left alone without focus, so text copied in another program is noticed
    // on the first focused call.
    if (!focused || !view.clipboard) return;
    // Asked every frame: the count as heard, since an exact one may wait for the window system
    // (a round trip to the X server, which a busy server answers late), and meanwhile the frame
    // would neither show the pictures decoded nor pass the host's frames on to the decoder.
    const std::uint32_t sequence = view.clipboard->local->sequence_number_heard();
    if (sequence == view.clipboard_sequence) return;
    // Stored before sending, so each change is tried once, even if there turns out to be no text
    // to send.
    view.clipboard_sequence = sequence;
    view.clipboard_pending = false;
    send_clipboard(*view.clipboard, *view.client_session);
}

void request_region(SessionView& view, SteadyTime now) {
    if (!session_live(view) || !host_offers(view, "region") || view.ended) return;
    // A view that moves again too soon is not lost: nothing is recorded here, and a later call
    // compares the view as it is then.
    if (now - view.last_region_request < kRegionInterval) return;
    // No request yet stands for the whole picture, 0,0 with size 1x1, so an unzoomed view normally
    // has nothing to ask for.
    const protocol::Region asked = view.requested_region.value_or(protocol::Region{0, 0, 1, 1});
    if (view_region_ok(view.view, asked)) return;
    view.last_region_request = now;
    view.requested_region = view_region_request(view.view);
    // The new request can be empty as well, and then the whole picture is asked for explicitly,
    // which ends an earlier region.
    const protocol::Region region = view.requested_region.value_or(protocol::Region{0, 0, 1, 1});
    log::info(kWindowLog, "region: asking for {:.3f},{:.3f} {:.3f}x{:.3f} (view {:.1f}x)", region.x, region.y,
              region.width, region.height, view.view.zoom);
    view.client_session->queue_control(region);
}

}  // namespace corvane::client
