/*
 * Runs a periodic loop that finds the display the front window lies on and asks the session's
 * handlers to switch to it once the finding has settled. Each active tick first follows the
 * desktop and moves the task switcher; on check ticks the loop then reads the front window, maps
 * its monitor rectangle to a display id and passes the result to the follow state. That state
 * carries the committed and candidate observations from one check to the next, so checks must
 * reach it in time order.
 */
#include "session/window_following.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "desktop/window_rules.hpp"
#include "session/control_loop.hpp"
#include "session/host_session.hpp"
#include "session/session_tasks.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

namespace {

platform::ScreenRect rect_of(const platform::Monitor& monitor) {
    return {monitor.left, monitor.top, monitor.right, monitor.bottom};
}

std::string key_or_click_text(std::optional<Clock::duration> since) {
    if (!since) return "never";
    return fmt::format("{} ms ago", std::chrono::duration_cast<std::chrono::milliseconds>(*since).count());
}

// What following needs of the session, copied under its lock.
struct FollowView {
    platform::Monitor streamed;
    bool active = false;
};

// Copies the display and the flags in one locked step, so they belong together and the lock is not
// held across the loop's waits.
FollowView follow_view(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    const SessionState& state = session.state;
    return FollowView{
        .streamed = state.current_display,
        .active = state.displays_offered && state.welcomed && !state.video_paused,
    };
}

std::optional<Clock::time_point> last_key_or_click(HostSession& session) {
    const std::lock_guard lock(session.last_key_or_click.mutex);
    return session.last_key_or_click.value;
}

// The display the window in front lies on, looked up in the known displays and, when it is not
// among them, in a fresh list.
asio::awaitable<WindowObservation> place_window(HostSession& session, WindowFollowState& follow,
                                                const platform::Monitor& streamed, const FrontWindow& front) {
    auto display = display_of_monitor(front.monitor, streamed, follow.displays);
    if (!display) {
        const SessionServices& services = *session.services;
        std::vector<platform::Monitor> listed;
        std::move_only_function<void()> list = [&services, &listed] {
            if (!services.list_monitors) return;
            if (auto monitors = services.list_monitors()) listed = std::move(*monitors);
        };
        co_await in_blocking_section(session, std::move(list));
        // A missing or failed listing leaves `listed` empty; the old displays are dropped all the
        // same, and the next window off the streamed display causes a new listing.
        follow.displays = std::move(listed);
        display = display_of_monitor(front.monitor, streamed, follow.displays);
    }
    if (!display) co_return std::nullopt;
    const WindowInUse in_use{.window = front.window.value, .display = *display};
    co_return in_use;
}

}  // namespace

std::optional<std::uint32_t> display_of_monitor(const platform::ScreenRect& monitor, const platform::Monitor& streamed,
                                                const std::vector<platform::Monitor>& known) {
    // The streamed display is tried first, so a window on it needs no list. The match is on all
    // four edges, not on overlap.
    if (rect_of(streamed) == monitor) return streamed.id;
    const auto found = std::ranges::find_if(known, [&](const platform::Monitor& m) { return rect_of(m) == monitor; });
    if (found == known.end()) return std::nullopt;
    return found->id;
}

bool WindowFollowState::note_display(std::uint32_t display) {
    if (logged_ == display) return false;
    logged_ = display;
    return true;
}

// An observation must come twice in a row to be committed. With window 7 on display 1 committed
// and display 1 streamed, window 9 on display 2 first becomes the candidate; the second such check
// commits it and returns 2, provided the last key or click is recent enough. If the input is too
// old the window is committed all the same, so a later key press alone causes no switch until the
// observation changes.
std::optional<std::uint32_t> WindowFollowState::settle(const WindowObservation& seen,
                                                       std::optional<Clock::duration> since_key_or_click,
                                                       std::uint32_t streamed) {
    if (committed_set_ && seen == committed_) {
        candidate_.reset();
        return std::nullopt;
    }
    if (candidate_ && candidate_->has_value() && seen == *candidate_) {
        // The first observation ever committed only sets the baseline and never switches. A
        // committed "no window" counts as that baseline too, so a window settled after it may
        // switch.
        const bool first = !committed_set_;
        committed_ = seen;
        committed_set_ = true;
        candidate_.reset();
        const bool soon_after_input = since_key_or_click && *since_key_or_click <= after_key_or_click_;
        if (!first && soon_after_input && seen->display != streamed) return seen->display;
        return std::nullopt;
    }
    // Having no window must also be seen twice, so a single check without one leaves the committed
    // window in place.
    if (candidate_ && !candidate_->has_value() && !seen) {
        committed_ = std::nullopt;
        committed_set_ = true;
        candidate_.reset();
        return std::nullopt;
    }
    // Anything different replaces the candidate and the count starts over: A, B, A, B commits
    // neither.
    candidate_ = seen;
    return std::nullopt;
}

asio::awaitable<void> run_window_following(std::shared_ptr<HostSession> session, WindowFollowTimes times,
                                           TaskClock clock) {
    const HostOptions& options = *session->options;
    if (!options.follow_focus || options.source == CaptureSource::TestPattern) co_return;
    const SessionServices& services = *session->services;
    WindowFollowState follow(times.after_key_or_click);

    Clock::time_point next = clock.now();
    for (;;) {
        co_await clock.sleep_until(next);
        // A late tick pushes the later ones back rather than being made up for.
        next = std::max(next, clock.now()) + times.tick;
        // Counted on inactive ticks too, so a pause does not shift which ticks are checks.
        follow.ticks += 1;

        const FollowView view = follow_view(*session);
        // An inactive tick leaves the follow state untouched; a candidate seen before a pause can
        // be confirmed by the first check after it.
        if (!view.active) continue;
        const platform::Monitor& streamed = view.streamed;

        const DisplayRect streamed_rect{streamed.left, streamed.top, streamed.right, streamed.bottom};
        bool switcher = false;
        std::move_only_function<void()> desktop = [&services, &streamed_rect, &switcher] {
            services.windows.follow_desktop();
            if (services.move_task_switcher) switcher = services.move_task_switcher(streamed_rect);
        };
        co_await in_blocking_section(*session, std::move(desktop));

        // With 4 ticks per check, ticks 4, 8 and 12 go on to look at the window. The divisor must
        // not be zero.
        if (follow.ticks % times.ticks_per_check != 0) continue;

        std::optional<FrontWindow> front;
        std::move_only_function<void()> look = [&services, &front] {
            if (services.front_window) front = services.front_window();
        };
        co_await in_blocking_section(*session, std::move(look));
        WindowObservation seen;
        if (front && switcher) {
            // The switcher was just put on the streamed display, whatever its rectangle said.
            seen = WindowInUse{.window = front->window.value, .display = streamed.id};
        } else if (front) {
            seen = co_await place_window(*session, follow, streamed, *front);
        }

        std::optional<Clock::duration> since;
        // Measured after the blocking steps, so their duration counts towards the age of the
        // input; it stays empty when there was no key or click.
        if (const auto last = last_key_or_click(*session)) since = clock.now() - *last;

        if (seen && follow.note_display(seen->display)) {
            log::info(kSessionLog, "session: the window in use is on display {} (streamed: {}; the client's last key or click {})",
                      seen->display, streamed.id, key_or_click_text(since));
        }
        // Called with an empty observation as well, since a missing window has to settle like any
        // other.
        if (const auto display = follow.settle(seen, since, streamed.id)) {
            session->services->handlers.switch_display(*session, *display, true, ", following the window in use");
        }
    }
}

// Not a coroutine itself: it returns the inner one, whose by-value parameters hold the session,
// times and clock while it runs.
asio::awaitable<void> follow_window_task(std::shared_ptr<HostSession> session) {
    return run_window_following(std::move(session), WindowFollowTimes{}, TaskClock{});
}

}  // namespace corvane::host
