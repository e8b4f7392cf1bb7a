#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/platform/cover_windows.hpp"

namespace corvane::test {

// The covers' windows in memory, as the system would keep them: windows with their rectangle,
// opacity, capture affinity and paint; a message queue with the control window's timers on a
// clock of the test's own; and the covers' thread's message loop, which the test drives
// (`advance`, `display_change`) and waits for (`settle`). Nothing is drawn anywhere, so nothing
// can reach a capture.
class FakeCoverWindows final : public platform::CoverWindows {
public:
    struct Window {
        platform::WindowId id{};
        bool control = false;
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool shown = false;
        bool opaque = false;
        std::uint32_t affinity = 0;
        int raises = 0;
        std::optional<platform::CoverPaint> painted{};  // the last paint
        int paints = 0;
        std::string thread;  // the thread that made it
    };

    void set_register_failing(bool failing);
    void set_control_failing(bool failing);
    // Covers made at that left edge fail: on creation, or by keeping their affinity at 0.
    void fail_cover_at(std::int32_t left);
    void ignore_affinity_at(std::int32_t left);

    // Moves the test's clock on, firing due timers in order, each followed by `settle`.
    void advance(std::chrono::milliseconds duration);
    void display_change();
    // Waits until the loop runs and has nothing left to do: no message, no paint. Returns at
    // once while there is no control window, and so no loop to come.
    void settle();
    // Ends the message loop and waits until it has returned.
    void quit();

    std::vector<Window> covers() const;  // live covers, in creation order
    int control_windows() const;
    std::optional<std::chrono::milliseconds> timer(std::uint32_t id) const;  // the armed period
    std::chrono::milliseconds now() const;

    Status register_class() override;
    Result<platform::WindowId> create_control_window() override;
    Result<platform::WindowId> create_cover(std::int32_t left, std::int32_t top, std::int32_t width,
                                            std::int32_t height) override;
    Status make_opaque(platform::WindowId cover) override;
    Status set_display_affinity(platform::WindowId cover, std::uint32_t affinity) override;
    Result<std::uint32_t> display_affinity(platform::WindowId cover) override;
    void show(platform::WindowId cover) override;
    void place_topmost(platform::WindowId cover, std::int32_t left, std::int32_t top, std::int32_t width,
                       std::int32_t height) override;
    void raise_topmost(platform::WindowId cover) override;
    void invalidate(platform::WindowId cover) override;
    void destroy(platform::WindowId window) override;
    void set_timer(platform::WindowId control, std::uint32_t id, std::chrono::milliseconds period) override;
    void kill_timer(platform::WindowId control, std::uint32_t id) override;
    Status post_update(platform::WindowId control, bool hide_now) override;
    void run_message_loop(platform::CoverEvents& events) override;

private:
    struct Message {
        enum class Kind { Update, Timer, DisplayChange } kind;
        bool hide_now = false;
        std::uint32_t timer = 0;
    };
    struct Timer {
        std::chrono::milliseconds period;
        std::chrono::milliseconds due;
    };

    Window* find(platform::WindowId id);
    void settle_locked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool register_failing_ = false;
    bool control_failing_ = false;
    std::set<std::int32_t> failing_lefts_;
    std::set<std::int32_t> unaffine_lefts_;
    std::vector<Window> windows_;
    std::uintptr_t next_id_ = 0x100;
    std::deque<Message> queue_;
    std::vector<platform::WindowId> dirty_;
    std::map<std::uint32_t, Timer> timers_;
    std::chrono::milliseconds now_{0};
    bool running_ = false;
    bool busy_ = false;
    bool quit_ = false;
};

}  // namespace corvane::test
