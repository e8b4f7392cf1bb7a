#include "corvane/platform/cover_windows.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An X server has no way to keep a window out of a screen capture: a real cover would black out
// the client's picture too. These windows exist in memory only, with the timers and the message
// loop of the system the host's covers are written for.
class MemoryCoverWindows final : public CoverWindows {
public:
    Status register_class() override { return {}; }

    Result<WindowId> create_control_window() override {
        const std::lock_guard lock(mutex_);
        const WindowId id{next_id_++};
        windows_[id.value] = Window{true};
        control_ = id;
        return id;
    }

    Result<WindowId> create_cover(std::int32_t, std::int32_t, std::int32_t, std::int32_t height) override {
        const std::lock_guard lock(mutex_);
        const WindowId id{next_id_++};
        windows_[id.value] = Window{false, height};
        return id;
    }

    Status make_opaque(WindowId cover) override { return with_window(cover, [](Window&) {}); }

    Status set_display_affinity(WindowId cover, std::uint32_t affinity) override {
        return with_window(cover, [&](Window& window) { window.affinity = affinity; });
    }

    Result<std::uint32_t> display_affinity(WindowId cover) override {
        const std::lock_guard lock(mutex_);
        const auto found = windows_.find(cover.value);
        if (found == windows_.end()) return fail("no such window");
        return found->second.affinity;
    }

    void show(WindowId cover) override { invalidate(cover); }

    void place_topmost(WindowId cover, std::int32_t, std::int32_t, std::int32_t, std::int32_t height) override {
        (void)with_window(cover, [&](Window& window) { window.height = height; });
    }

    void raise_topmost(WindowId) override {}

    void invalidate(WindowId cover) override {
        const std::lock_guard lock(mutex_);
        if (windows_.contains(cover.value) && std::find(dirty_.begin(), dirty_.end(), cover) == dirty_.end())
            dirty_.push_back(cover);
        changed_.notify_all();
    }

    void destroy(WindowId window) override {
        const std::lock_guard lock(mutex_);
        windows_.erase(window.value);
        std::erase(dirty_, window);
        changed_.notify_all();
    }

    void set_timer(WindowId, std::uint32_t id, std::chrono::milliseconds period) override {
        const std::lock_guard lock(mutex_);
        timers_[id] = Timer{period, SteadyClock::now() + period};
        changed_.notify_all();
    }

    void kill_timer(WindowId, std::uint32_t id) override {
        const std::lock_guard lock(mutex_);
        timers_.erase(id);
        std::erase_if(queue_, [&](const Message& message) { return message.timer == id; });
    }

    Status post_update(WindowId control, bool hide_now) override {
        const std::lock_guard lock(mutex_);
        if (!windows_.contains(control.value)) return fail("the covers' window is gone");
        queue_.push_back(Message{hide_now, 0});
        changed_.notify_all();
        return {};
    }

    void run_message_loop(CoverEvents& events) override {
        std::unique_lock lock(mutex_);
        while (control_ && windows_.contains(control_->value)) {
            fire_due_timers();
            if (!queue_.empty()) {
                const Message message = queue_.front();
                queue_.pop_front();
                lock.unlock();
                if (message.timer != 0)
                    events.timer(message.timer);
                else
                    events.update(message.hide_now);
                lock.lock();
                continue;
            }
            // Paints come when nothing else waits, as the system sends them.
            if (!dirty_.empty()) {
                const WindowId cover = dirty_.front();
                dirty_.erase(dirty_.begin());
                const auto height = windows_.at(cover.value).height;
                lock.unlock();
                (void)events.paint(cover, height);
                lock.lock();
                continue;
            }
            if (timers_.empty()) {
                changed_.wait(lock);
            } else {
                const auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                    return a.second.due < b.second.due;
                });
                // A copy: the wait lets go of the lock, and another thread may kill that timer
                // meanwhile, while the wait still reads its deadline.
                const SteadyClock::time_point due = next->second.due;
                changed_.wait_until(lock, due);
            }
        }
    }

private:
    struct Window {
        bool control = false;
        std::int32_t height = 0;
        std::uint32_t affinity = 0;
    };
    struct Timer {
        std::chrono::milliseconds period;
        SteadyClock::time_point due;
    };
    struct Message {
        bool hide_now = false;
        std::uint32_t timer = 0;  // 0: an update
    };

    template <class Change>
    Status with_window(WindowId id, Change change) {
        const std::lock_guard lock(mutex_);
        const auto found = windows_.find(id.value);
        if (found == windows_.end()) return fail("no such window");
        change(found->second);
        return {};
    }

    // A timer that fired while its message still waits is not queued twice.
    void fire_due_timers() {
        const auto now = SteadyClock::now();
        for (auto& [id, timer] : timers_) {
            if (timer.due > now) continue;
            while (timer.due <= now) timer.due += timer.period;
            const auto timer_id = id;
            if (std::none_of(queue_.begin(), queue_.end(), [&](const Message& m) { return m.timer == timer_id; }))
                queue_.push_back(Message{false, timer_id});
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uintptr_t, Window> windows_;
    std::uintptr_t next_id_ = 1;
    std::optional<WindowId> control_;
    std::vector<WindowId> dirty_;
    std::map<std::uint32_t, Timer> timers_;
    std::deque<Message> queue_;
};

}  // namespace

std::shared_ptr<CoverWindows> system_cover_windows() { return std::make_shared<MemoryCoverWindows>(); }

}  // namespace corvane::platform
