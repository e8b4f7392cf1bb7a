/*
 * Runs the command line's timed actions from the window's frame loop. run_scripted_actions
 * compares the seconds since the start with each option's time, and most actions carry a done flag
 * in App that lets them run in the first frame at or past it. Actions on a session go through
 * run_session_actions and wait for a session view, while resizing, screenshots, putting away,
 * taking up and exiting work on the window. The exit is checked last and can be held back for a
 * screenshot still to be delivered.
 */
#include "window/scripted_actions.hpp"

#include <algorithm>
#include <fstream>

#include "corvane/base/log.hpp"
#include "corvane/platform/rgba_png.hpp"
#include "window/corner_mode.hpp"
#include "window/session_toggles.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

constexpr std::string_view kNoRegion = "This host cannot send part of its display.";

// How long a scripted exit waits past its time for a screenshot asked for and not delivered yet,
// should the window never deliver it.
constexpr double kScreenshotWait = 2.0;

// An option that was not given is never due. A time that fell between two frames is due in the
// later one.
bool action_due(const std::optional<double>& after, double seconds) { return after && seconds >= *after; }

// An action's time has come and it has not run yet: it runs now, once.
bool run_once(bool& done, bool time_has_come) {
    // The flag is set only when the action runs, so one whose time passed under an unmet condition
    // can still run later, provided the caller tests that condition before calling this.
    if (done || !time_has_come) return false;
    done = true;
    return true;
}

void deliver_screenshot(App& app, platform::WindowFrame& frame) {
    if (!frame.screenshot || !app.options.screenshot_after) return;
    // Set even when the file could not be written, so a failed save does not hold the exit back.
    app.screenshot_delivered = true;
    const auto& path = app.options.screenshot_after->path;
    const bool saved = write_screenshot(path, *frame.screenshot);
    log::info(kWindowLog, "screenshot {}: {}", path, saved ? "saved" : "failed");
}

// A screenshot reaches the app in a frame after the one that asked for it. A window whose first
// frames come late (a busy machine) asks for it in the frame its exit is due in, or the one
// before: the exit waits for it, or both options together would write no file.
bool screenshot_on_its_way(const App& app, double seconds) {
    const WindowOptions& o = app.options;
    // With an exit after 5 seconds and a screenshot asked for but not delivered, this holds the
    // exit until second 7 at the latest. A screenshot not yet asked for does not hold it.
    return o.screenshot_after && app.screenshot_done && !app.screenshot_delivered && o.exit_after &&
           seconds < *o.exit_after + kScreenshotWait;
}

// The session's devices are stopped and the goodbye is said before the window is told to close.
void exit_window(App& app, platform::WindowHost& host) {
    if (SessionView* view = session_view(app)) stop_session_devices(*view, host, false);
    say_goodbye(app);
    app.closing = true;
    host.close();
}

void set_scripted_quality(SessionView& view, const ScriptedQuality& quality) {
    // The bitrate is a variant: a number is taken over, and the other alternative, automatic,
    // becomes an empty optional.
    view.choices.bitrate = std::holds_alternative<std::uint64_t>(quality.bitrate)
                               ? std::optional<std::uint64_t>(std::get<std::uint64_t>(quality.bitrate))
                               : std::nullopt;
    view.choices.resolution = quality.resolution;
    view.quality_changed_at = std::chrono::steady_clock::now();
    view.pending.quality = true;
}

void queue_presses(SessionView& view, const std::vector<std::uint16_t>& usages) {
    for (const auto usage : usages) view.hook_keys.push_back(HookKey{.usage = usage, .down = true});
}

void queue_releases(SessionView& view, const std::vector<std::uint16_t>& usages) {
    // Released in reverse, as a hand leaves a key combination: keys pressed A, B, C are released
    // C, B, A.
    for (auto usage = usages.rbegin(); usage != usages.rend(); ++usage) {
        view.hook_keys.push_back(HookKey{.usage = *usage, .down = false});
    }
}

// Rows 1 to 9: the actions that need a session.
void run_session_actions(App& app, platform::WindowHost& host, SessionView& view, double seconds) {
    const WindowOptions& o = app.options;
    // Tested before run_once where it matters, so an ended session does not use up the action's
    // single run.
    const bool live = !view.ended;
    if (run_once(app.open_menu_done, action_due(o.open_menu_after, seconds))) view.overlays.menu_open = true;
    if (live && run_once(app.show_quality_done, action_due(o.show_quality_after, seconds))) view.overlays.quality_open = true;
    if (live && o.quality_after && run_once(app.quality_done, seconds >= o.quality_after->after)) {
        set_scripted_quality(view, *o.quality_after);
    }
    if (run_once(app.open_tray_done, action_due(o.open_tray_after, seconds))) view.overlays.displays_open = true;
    if (o.press_after && run_once(app.press_done, seconds >= o.press_after->after)) {
        queue_presses(view, o.press_after->usages);
        // With a hold time the release is left to a later frame through press_held; otherwise it
        // is queued right behind the presses.
        if (o.press_for && *o.press_for > 0) app.press_held = true;
        else queue_releases(view, o.press_after->usages);
    }
    // The hold is measured from the scheduled time, not from the frame that pressed: a press after
    // 3 seconds held for 2 is released in the first frame from second 5.
    if (app.press_held && o.press_after && o.press_for && seconds >= o.press_after->after + *o.press_for) {
        app.press_held = false;
        queue_releases(view, o.press_after->usages);
    }
    // The zoom level takes the place of a done flag: the step is tried in each due frame while the
    // zoom is still 1.0. Both points are the middle, 0.5 each way.
    if (live && o.zoom_after && seconds >= o.zoom_after->after && view.view.zoom == 1.0) {
        if (host_offers(view, "region")) {
            view_zoom_by(view.view, o.zoom_after->steps, Point{0.5, 0.5}, Point{0.5, 0.5});
        } else {
            show_notice(view, kNoRegion);
        }
    }
    // The done flag belongs to the view and not to App, so it is kept for each session view
    // separately.
    if (run_once(view.scripted_mic_done, action_due(o.mic_after, seconds))) switch_microphone(view, true);
    // Clearing the choice keeps the message from being queued again in the next frame.
    if (action_due(o.hdr_off_after, seconds) && view.choices.hdr) {
        view.choices.hdr = false;
        view.client_session->queue_control(protocol::Hdr{false});
    }
    if (run_once(app.capture_done, action_due(o.capture_after, seconds))) set_mouse_capture(view, host, true);
}

}  // namespace

bool write_screenshot(const std::filesystem::path& path, const platform::RgbaPicture& picture) {
    const auto png = platform::encode_rgba_png(picture.width, picture.height, picture.rgba);
    // Encoding comes before the file is opened, so a picture that cannot be encoded leaves an
    // existing file untouched.
    if (!png) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Through a buffer of 8 KiB, as a stream writes a file.
    constexpr std::size_t kBuffer = 8 * 1024;
    for (std::size_t at = 0; at < png->size(); at += kBuffer) {
        const std::size_t length = std::min(kBuffer, png->size() - at);
        out.write(reinterpret_cast<const char*>(png->data() + at), static_cast<std::streamsize>(length));
    }
    // Closing flushes what the stream still buffers, and a full disk may show only then, so the
    // state is read after it.
    out.close();
    return static_cast<bool>(out);
}

void run_scripted_actions(App& app, platform::WindowFrame& frame, double seconds) {
    const WindowOptions& options = app.options;
    platform::WindowHost& host = frame.host;
    if (SessionView* view = session_view(app)) run_session_actions(app, host, *view, seconds);
    if (options.resize_after && run_once(app.resize_done, seconds >= options.resize_after->after)) {
        host.set_inner_size(options.resize_after->width, options.resize_after->height);
    }
    if (options.screenshot_after && run_once(app.screenshot_done, seconds >= options.screenshot_after->after)) {
        host.request_screenshot();
    }
    // Comes before the exit check, so a screenshot that arrives in this frame is written and no
    // longer delays the exit.
    deliver_screenshot(app, frame);
    const SessionView* view = session_view(app);
    if (view && !view->ended && run_once(app.close_done, action_due(options.close_after, seconds))) put_away_window(app, host);
    // While requested_at is set, the put-away is still waiting to be applied; taking the window up
    // waits until it has been.
    if (app.put_away && !app.put_away->requested_at && run_once(app.resume_done, action_due(options.resume_after, seconds))) {
        take_up_window(app, host);
    }
    if (action_due(options.exit_after, seconds) && !screenshot_on_its_way(app, seconds)) exit_window(app, host);
}

// A new timed option has to be added here as well as above. The hold time of a press is left out,
// as it does nothing without the press.
bool any_scripted_action(const WindowOptions& o) {
    return o.open_tray_after || o.open_menu_after || o.show_quality_after || o.quality_after || o.screenshot_after ||
           o.resize_after || o.press_after || o.capture_after || o.zoom_after || o.mic_after || o.hdr_off_after ||
           o.close_after || o.resume_after || o.exit_after;
}

}  // namespace corvane::client
