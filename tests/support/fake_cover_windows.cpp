/*
 * Plays the window system for the covers: windows are kept in a vector, messages in a queue, due
 * paints in `dirty_`, and timers run on a clock that only `advance` moves. The thread inside
 * `run_message_loop` takes messages and paints one at a time and hands them to the `CoverEvents`
 * handlers, while the test queues work from outside and waits in `settle` until the loop is idle.
 * One mutex guards the shared state, and the condition variable `changed_` carries the wake-ups in
 * both directions. The loop releases the mutex around each handler, because handlers call back
 * into these same methods.
 */
#include "support/fake_cover_windows.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "corvane/base/thread_name.hpp"

namespace corvane::test {
namespace {

// Only a guard against a hang: every wait ends as soon as the loop has done its work.
constexpr auto kLongestWait = std::chrono::seconds(20);

}  // namespace

void FakeCoverWindows::set_register_failing(bool failing) {
    const std::lock_guard lock(mutex_);
    register_failing_ = failing;
}

void FakeCoverWindows::set_control_failing(bool failing) {
    const std::lock_guard lock(mutex_);
    control_failing_ = failing;
}

void FakeCoverWindows::fail_cover_at(std::int32_t left) {
    const std::lock_guard lock(mutex_);
    failing_lefts_.insert(left);
}

void FakeCoverWindows::ignore_affinity_at(std::int32_t left) {
    const std::lock_guard lock(mutex_);
    unaffine_lefts_.insert(left);
}

// Steps the clock from one due time to the next instead of jumping to the end. With a 100 ms timer
// armed at 0, `advance(250ms)` fires it at 100 and 200, then leaves the clock at 250 and the timer
// due at 300. A timer due exactly at the target still fires. This must not be called from a
// handler: the loop would stay busy and the wait could not be met.
void FakeCoverWindows::advance(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    const auto target = now_ + duration;
    for (;;) {
        // Settling comes before the choice of the next timer, since the handler just run may have
        // armed, changed or killed one. It also means that the last message is handled before the
        // clock moves on to the target.
        settle_locked(lock);
        const auto next = std::min_element(timers_.begin(), timers_.end(),
                                           [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        if (next == timers_.end() || next->second.due > target) break;
        // The clock stands at the due time while the handler runs, so a timer armed there counts
        // its period from that moment and not from the target.
        now_ = next->second.due;
        next->second.due += next->second.period;
        // The system keeps at most one message of a timer waiting.
        const auto id = next->first;
        const bool waiting = std::any_of(queue_.begin(), queue_.end(), [&](const Message& message) {
            return message.kind == Message::Kind::Timer && message.timer == id;
        });
        if (!waiting) queue_.push_back({Message::Kind::Timer, false, id});
        changed_.notify_all();
    }
    now_ = target;
}

void FakeCoverWindows::display_change() {
    const std::lock_guard lock(mutex_);
    queue_.push_back({Message::Kind::DisplayChange});
    changed_.notify_all();
}

void FakeCoverWindows::settle() {
    std::unique_lock lock(mutex_);
    settle_locked(lock);
}

// Takes the caller's lock, which the wait releases so that the loop can work, and holds it again
// on return. A timeout marks the test as failed but does not stop it.
void FakeCoverWindows::settle_locked(std::unique_lock<std::mutex>& lock) {
    // Without a control window no loop is coming: there is nothing to wait for.
    const bool has_control =
        std::any_of(windows_.begin(), windows_.end(), [](const Window& window) { return window.control; });
    if (!has_control) return;
    const bool settled = changed_.wait_for(lock, kLongestWait, [this] {
        // An empty queue is not enough: a message leaves it before its handler runs, and `busy_`
        // covers that gap. `running_` makes a call that comes after the control window but before
        // the loop wait for the loop to start.
        return quit_ || (running_ && !busy_ && queue_.empty() && dirty_.empty());
    });
    EXPECT_TRUE(settled) << "the covers' message loop did not settle";
}

// Messages and paints still waiting are dropped, as the loop checks `quit_` before it takes
// anything. Returns at once when no loop runs. The flag stays set, so a loop started later ends
// without handling anything.
void FakeCoverWindows::quit() {
    std::unique_lock lock(mutex_);
    quit_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kLongestWait, [this] { return !running_; });
}

// Hands out copies, so a test can look at them without the lock while the loop goes on changing
// the windows.
std::vector<FakeCoverWindows::Window> FakeCoverWindows::covers() const {
    const std::lock_guard lock(mutex_);
    std::vector<Window> found;
    for (const auto& window : windows_)
        if (!window.control) found.push_back(window);
    return found;
}

int FakeCoverWindows::control_windows() const {
    const std::lock_guard lock(mutex_);
    return int(std::count_if(windows_.begin(), windows_.end(), [](const Window& window) { return window.control; }));
}

std::optional<std::chrono::milliseconds> FakeCoverWindows::timer(std::uint32_t id) const {
    const std::lock_guard lock(mutex_);
    const auto found = timers_.find(id);
    if (found == timers_.end()) return std::nullopt;
    return found->second.period;
}

std::chrono::milliseconds FakeCoverWindows::now() const {
    const std::lock_guard lock(mutex_);
    return now_;
}

Status FakeCoverWindows::register_class() {
    const std::lock_guard lock(mutex_);
    if (register_failing_) return fail("Class already exists. (os error 1410)");
    return {};
}

Result<platform::WindowId> FakeCoverWindows::create_control_window() {
    const std::lock_guard lock(mutex_);
    if (control_failing_) return fail("Not enough memory resources are available. (os error 8)");
    Window window;
    window.id = platform::WindowId{next_id_++};
    window.control = true;
    window.thread = current_thread_name();
    windows_.push_back(window);
    return window.id;
}

Result<platform::WindowId> FakeCoverWindows::create_cover(std::int32_t left, std::int32_t top, std::int32_t width,
                                                          std::int32_t height) {
    const std::lock_guard lock(mutex_);
    // Refused before an id is taken or a window stored, so a failed cover leaves no trace in
    // `covers`.
    if (failing_lefts_.contains(left)) return fail("Invalid window handle. (os error 1400)");
    Window window;
    window.id = platform::WindowId{next_id_++};
    window.left = left;
    window.top = top;
    window.width = width;
    window.height = height;
    window.thread = current_thread_name();
    windows_.push_back(window);
    return window.id;
}

Status FakeCoverWindows::make_opaque(platform::WindowId cover) {
    const std::lock_guard lock(mutex_);
    find(cover)->opaque = true;
    return {};
}

Status FakeCoverWindows::set_display_affinity(platform::WindowId cover, std::uint32_t affinity) {
    const std::lock_guard lock(mutex_);
    auto* window = find(cover);
    // An older system takes the call and keeps no affinity.
    if (!unaffine_lefts_.contains(window->left)) window->affinity = affinity;
    return {};
}

Result<std::uint32_t> FakeCoverWindows::display_affinity(platform::WindowId cover) {
    const std::lock_guard lock(mutex_);
    return find(cover)->affinity;
}

void FakeCoverWindows::show(platform::WindowId cover) {
    const std::lock_guard lock(mutex_);
    find(cover)->shown = true;
    dirty_.push_back(cover);
}

// Counts as a raise as well as a move. It asks for no paint; that takes `show` or `invalidate`.
void FakeCoverWindows::place_topmost(platform::WindowId cover, std::int32_t left, std::int32_t top,
                                     std::int32_t width, std::int32_t height) {
    const std::lock_guard lock(mutex_);
    auto* window = find(cover);
    window->left = left;
    window->top = top;
    window->width = width;
    window->height = height;
    window->raises += 1;
}

void FakeCoverWindows::raise_topmost(platform::WindowId cover) {
    const std::lock_guard lock(mutex_);
    find(cover)->raises += 1;
}

void FakeCoverWindows::invalidate(platform::WindowId cover) {
    const std::lock_guard lock(mutex_);
    // A cover already waiting is not added again, so several calls before the loop gets to it lead
    // to one paint.
    if (std::find(dirty_.begin(), dirty_.end(), cover) == dirty_.end()) dirty_.push_back(cover);
}

void FakeCoverWindows::destroy(platform::WindowId window) {
    const std::lock_guard lock(mutex_);
    // The cover's waiting paint goes with the window, so the loop does not look up a window that
    // is no longer there.
    std::erase_if(windows_, [&](const Window& kept) { return kept.id == window; });
    std::erase(dirty_, window);
}

// Timers are told apart by id alone. Arming an id again replaces its period and starts the count
// afresh from the present clock, but leaves a message of it that is already queued.
void FakeCoverWindows::set_timer(platform::WindowId, std::uint32_t id, std::chrono::milliseconds period) {
    const std::lock_guard lock(mutex_);
    timers_[id] = Timer{period, now_ + period};
}

void FakeCoverWindows::kill_timer(platform::WindowId, std::uint32_t id) {
    const std::lock_guard lock(mutex_);
    timers_.erase(id);
    // Killing a timer also takes its waiting message away.
    std::erase_if(queue_, [&](const Message& message) {
        return message.kind == Message::Kind::Timer && message.timer == id;
    });
}

Status FakeCoverWindows::post_update(platform::WindowId, bool hide_now) {
    const std::lock_guard lock(mutex_);
    queue_.push_back({Message::Kind::Update, hide_now});
    changed_.notify_all();
    return {};
}

void FakeCoverWindows::run_message_loop(platform::CoverEvents& events) {
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || !queue_.empty() || !dirty_.empty(); });
        // Checked ahead of the queue, so quitting wins over work that is still waiting.
        if (quit_) break;
        busy_ = true;
        if (!queue_.empty()) {
            const Message message = queue_.front();
            queue_.pop_front();
            // The mutex is not recursive: a handler that calls, say, `set_timer` or `show` would
            // deadlock if it were still held. The message was copied out first because the queue
            // may change meanwhile.
            lock.unlock();
            switch (message.kind) {
                case Message::Kind::Update: events.update(message.hide_now); break;
                case Message::Kind::Timer: events.timer(message.timer); break;
                case Message::Kind::DisplayChange: events.display_changed(); break;
            }
            lock.lock();
        } else {
            // Paints come when nothing else waits, as the system sends them.
            const auto cover = dirty_.front();
            dirty_.erase(dirty_.begin());
            const auto height = find(cover)->height;
            lock.unlock();
            const auto paint = events.paint(cover, height);
            lock.lock();
            // Looked up again because the cover may have been destroyed while the lock was
            // released, and because a change to `windows_` can move its elements. A paint for a
            // destroyed cover is dropped.
            if (auto* window = find(cover)) {
                window->painted = paint;
                window->paints += 1;
            }
        }
        // Cleared only after the result of a paint is stored, so a test that has settled sees it
        // in `covers`.
        busy_ = false;
        changed_.notify_all();
    }
    running_ = false;
    changed_.notify_all();
}

// The caller must hold the mutex and use the pointer before `windows_` next grows or shrinks, as
// either can leave it dangling. Null when no window has the id.
FakeCoverWindows::Window* FakeCoverWindows::find(platform::WindowId id) {
    for (auto& window : windows_)
        if (window.id == id) return &window;
    return nullptr;
}

}  // namespace corvane::test
