/*
 * Finds, pictures, raises, minimises and closes the host's windows for a session, reaching the
 * system only through the session's WindowServices. Each entry point that touches windows moves
 * its thread to the input desktop first; follow_window leaves that to its callers. Selecting a
 * window, or failing to close a responsive one, goes through follow_window, which may also switch
 * the streamed display. Results go back as control messages on the session's queue, and a fresh
 * list follows an action after a short wait.
 */
#include "session/window_requests.hpp"

#include <algorithm>

#include "corvane/base/log.hpp"
#include "desktop/jpeg.hpp"
#include "desktop/window_list.hpp"
#include "desktop/window_pictures.hpp"
#include "desktop/window_rules.hpp"
#include "session/session_log.hpp"

namespace corvane::host {
namespace {

// A failed listing counts as no monitors, so the window list still goes out and a display lookup
// finds no match.
std::vector<platform::Monitor> monitors_or_none(const WindowServices& services) {
    auto monitors = services.list_monitors();
    return monitors ? std::move(*monitors) : std::vector<platform::Monitor>{};
}

// All four edges must be equal: a monitor at 1920,0 to 3840,1080 does not match a display at 0,0
// to 1920,1080 of the same size.
std::optional<platform::Monitor> display_with_rect(const std::vector<platform::Monitor>& displays,
                                                   const platform::ScreenRect& rect) {
    for (const auto& display : displays) {
        if (display.left == rect.left && display.top == rect.top && display.right == rect.right &&
            display.bottom == rect.bottom)
            return display;
    }
    return std::nullopt;
}

// The end of the line after a close request that left the window there.
std::string still_there(WindowSession& session, const WindowClose& outcome) {
    // A program that does not answer is left where it is; only a responsive one is brought forward
    // below.
    if (!outcome.responsive) return outcome.asks_first ? "its program asks something first" : "its program does not answer";
    const bool brought = follow_window(session, outcome.window.value);
    std::string text = outcome.asks_first ? "its program asks something first" : "it has not closed";
    if (brought) text += "; brought to the front";
    return text;
}

void close_window(WindowSession& session, platform::WindowHandle window) {
    const auto& services = session.window_services();
    auto& windows = *services.windows;
    // The list is checked first, so an id that names no listed window is never sent a close
    // request.
    if (!is_listed_window(windows, window) || !windows.post_close(window)) {
        log::info(kSessionLog, "session: window {} is not in the list; nothing done", window_text(window));
        return;
    }
    const auto outcome = watch_window_close(windows, window, services.times.close_watch, services.clock);
    if (!outcome) {
        log::info(kSessionLog, "session: window {} was asked to close, and is gone", window_text(window));
        return;
    }
    // still_there does more than word the line: it can raise the window and switch the stream, and
    // it has done so before the line is written.
    log::info(kSessionLog, "session: window {} was asked to close, and is still there: {}", window_text(window),
              still_there(session, *outcome));
}

void minimize_window(WindowSession& session, platform::WindowHandle window) {
    auto& windows = *session.window_services().windows;
    if (!is_listed_window(windows, window)) {
        log::info(kSessionLog, "session: window {} is not in the list; nothing done", window_text(window));
        return;
    }
    windows.minimize(window);
    log::info(kSessionLog, "session: window {}: minimize asked", window_text(window));
}

}  // namespace

protocol::WindowList window_list_message(const std::vector<WindowEntry>& entries) {
    protocol::WindowList list;
    for (const auto& entry : entries)
        list.windows.push_back({entry.window.value, entry.title, entry.app, entry.display, entry.focused, entry.minimized});
    return list;
}

void send_window_list(WindowSession& session) {
    const auto& services = session.window_services();
    // This has to come before the windows are collected, since they are those of the desktop the
    // thread is on.
    services.follow_desktop();
    const auto monitors = monitors_or_none(services);
    session.queue_control_message(window_list_message(collect_window_infos(*services.windows, monitors)));
}

void select_window(WindowSession& session, std::uint64_t id) {
    session.window_services().follow_desktop();
    const platform::WindowHandle window{id};
    if (follow_window(session, id))
        log::info(kSessionLog, "session: window {} brought to the front", window_text(window));
    else
        log::info(kSessionLog, "session: window {} is not there any more", window_text(window));
}

void refresh_window_list_soon(Runtime& runtime, std::shared_ptr<WindowSession> session) {
    runtime.spawn(window_list_after_delay(runtime, std::move(session)), "window list after a selection");
}

// The session pointer is taken by value, so the coroutine keeps the session alive through the
// wait. The runtime is held only by reference and must outlive it.
asio::awaitable<void> window_list_after_delay(Runtime& runtime, std::shared_ptr<WindowSession> session) {
    co_await sleep_for(session->window_services().times.list_after_select);
    // The session may have ended during the sleep, so this is asked after it, not before.
    if (session->ending()) co_return;
    // The list blocks, so it is built on a blocking thread; the captured pointer keeps the session
    // alive there.
    auto send = [session] { send_window_list(*session); };
    co_await runtime.spawn_blocking(std::move(send));
}

// True means that the window is there, not that the stream moved: it is also returned when no
// display matches or the right one is already streamed.
bool follow_window(WindowSession& session, std::uint64_t id) {
    const auto& services = session.window_services();
    const platform::WindowHandle window{id};
    const auto monitor = bring_window_to_front(*services.windows, window, services.submit_keys);
    // A window the system places on no monitor is still there; there is only no display to follow.
    if (!monitor) return services.windows->exists(window);
    const auto known = session.displays();
    auto display = display_with_rect(known.display_list, *monitor);
    // The session's own list can be out of date, for example after a monitor was plugged in, so
    // the system is asked before giving up.
    if (!display) display = display_with_rect(monitors_or_none(services), *monitor);
    if (display && display->id != known.chosen_id) session.switch_display(display->id, true, ", following the window in use");
    return true;
}

protocol::WindowPreview window_preview_work(const WindowServices& services, std::uint64_t id,
                                            std::optional<std::int64_t> max_edge) {
    services.follow_desktop();
    // Clamped as a 64-bit number before narrowing, so no request wraps around: -5 gives 64, 200
    // stays 200 and 5000 gives 320.
    const std::uint32_t edge =
        max_edge ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(*max_edge, kSmallestWindowPictureEdge, kWindowPictureEdge))
                 : kWindowPictureEdge;
    protocol::WindowPreview preview{.id = id};
    const auto picture = window_picture(*services.windows, platform::WindowHandle{id}, edge);
    if (!picture) return preview;
    auto jpeg = encode_jpeg_within(picture->rgb, picture->width, picture->height, kWindowJpegBudget, kWindowJpegLimit);
    if (!jpeg) return preview;
    // The size is filled in only once the JPEG exists, so an answer without a picture never
    // carries the size of one.
    preview.width = picture->width;
    preview.height = picture->height;
    preview.jpeg = std::move(*jpeg);
    return preview;
}

void answer_window_preview(WindowSession& session, const protocol::WindowPreviewRequest& request) {
    auto preview = window_preview_work(session.window_services(), request.id, request.max_edge);
    // The size is read here because the next line moves the preview away.
    if (preview.jpeg) session.add_preview_bytes(preview.jpeg->size());
    session.queue_control_message(std::move(preview));
}

void window_action_task(WindowSession& session, std::uint64_t id, protocol::WindowActionKind action) {
    const auto& services = session.window_services();
    services.follow_desktop();
    const platform::WindowHandle window{id};
    // Every action other than Minimize is taken as a close.
    if (action == protocol::WindowActionKind::Minimize)
        minimize_window(session, window);
    else
        close_window(session, window);
    // This holds the blocking thread for the whole delay; the session may end meanwhile, so that
    // is asked afterwards.
    services.clock.sleep(services.times.list_after_action);
    if (!session.ending()) send_window_list(session);
}

}  // namespace corvane::host
