#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/platform/top_level_windows.hpp"

// A desktop of windows a test sets up, for the rules that read top-level windows: every fact of
// a window is a field, the calls that act are recorded, and a test decides what a close request
// or an activation does.
namespace corvane::test {

class FakeTopLevelWindows final : public platform::TopLevelWindows {
public:
    struct Window {
        std::uint64_t handle = 0;
        std::string title{};
        std::string class_name = "Window";
        bool visible = true;
        bool minimized = false;
        bool enabled = true;
        bool hung = false;
        platform::WindowStyle style{};
        std::optional<std::uint64_t> owner{};
        std::optional<bool> cloaked = false;
        std::optional<std::uint32_t> process_id{};
        platform::ScreenRect rect{0, 0, 100, 100};
        std::optional<platform::ScreenRect> frame_bounds{};
        std::optional<platform::ScreenRect> restored{};
        // What the window draws (BGRA, its whole rectangle); none: it does not draw itself.
        std::optional<std::uint32_t> colour = 0x808080;
    };

    struct PrintRequest {
        std::uint64_t window = 0;
        platform::ScreenRect window_rect;
        platform::ScreenRect shown;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const PrintRequest&, const PrintRequest&) = default;
    };

    // Front to back.
    void add(Window window);
    void remove(std::uint64_t handle);
    // Changes a window's facts under the lock.
    void change(std::uint64_t handle, const std::function<void(Window&)>& edit);
    bool has(std::uint64_t handle) const;

    void set_monitors(std::vector<platform::ScreenRect> monitors);
    void set_foreground_window(std::optional<std::uint64_t> handle);
    void set_image(std::uint32_t process_id, std::string path);
    void set_description(std::string path, std::string description);
    // What a close request does (by default: nothing).
    void on_close(std::function<void(std::uint64_t)> action);
    // Activations that the system refuses from now on.
    void refuse_foreground(bool refuse);
    // The next `count` activations, plain or forced, that the system refuses.
    void refuse_next_foregrounds(int count);
    // Moves that fail from now on, with this error.
    void fail_moves(std::string error);
    void set_alt_held(bool held);
    // The colour the screen shows in a rectangle (RRGGBB), and screen rectangles that fail.
    void set_screen(std::function<std::uint32_t(const platform::ScreenRect&)> colour);
    void fail_screen(platform::ScreenRect rect);

    // "minimize 0x10", "restore 0x10", "foreground 0x10", "force foreground 0x10",
    // "move 0x10 to (20, 30)", "close 0x10", in order.
    std::vector<std::string> actions() const;
    std::vector<PrintRequest> prints() const;
    std::vector<PrintRequest> screen_copies() const;

    std::vector<platform::WindowHandle> list() override;
    bool exists(platform::WindowHandle window) override;
    bool visible(platform::WindowHandle window) override;
    bool minimized(platform::WindowHandle window) override;
    bool enabled(platform::WindowHandle window) override;
    bool hung(platform::WindowHandle window) override;
    platform::WindowStyle style(platform::WindowHandle window) override;
    std::optional<platform::WindowHandle> owner(platform::WindowHandle window) override;
    platform::WindowHandle root_owner(platform::WindowHandle window) override;
    std::optional<bool> cloaked(platform::WindowHandle window) override;
    std::string class_name(platform::WindowHandle window) override;
    std::string title(platform::WindowHandle window) override;
    std::optional<std::uint32_t> process_id(platform::WindowHandle window) override;
    std::optional<std::string> process_image_path(std::uint32_t process_id) override;
    std::optional<std::string> file_description(const std::string& image_path) override;
    std::optional<platform::WindowHandle> foreground() override;
    std::optional<platform::ScreenRect> window_rect(platform::WindowHandle window) override;
    std::optional<platform::ScreenRect> frame_bounds(platform::WindowHandle window) override;
    std::optional<platform::ScreenRect> restored_rect(platform::WindowHandle window) override;
    std::optional<platform::ScreenRect> monitor_of(platform::WindowHandle window) override;
    std::optional<platform::ScreenRect> monitor_of_rect(const platform::ScreenRect& rect) override;
    bool minimize(platform::WindowHandle window) override;
    bool restore(platform::WindowHandle window) override;
    bool set_foreground(platform::WindowHandle window) override;
    bool force_foreground(platform::WindowHandle window) override;
    Status move_window(platform::WindowHandle window, std::int32_t x, std::int32_t y) override;
    bool alt_held() override;
    bool post_close(platform::WindowHandle window) override;
    Result<platform::BgraPicture> print_window(platform::WindowHandle window, const platform::ScreenRect& window_rect,
                                               const platform::ScreenRect& shown, std::uint32_t width,
                                               std::uint32_t height) override;
    Result<platform::BgraPicture> copy_screen(const platform::ScreenRect& rect, std::uint32_t width,
                                              std::uint32_t height) override;

private:
    // A fact of the window under the lock; `fallback` for a window that is not there.
    template <class T, class Get>
    T read(platform::WindowHandle window, T fallback, Get get) const {
        const std::lock_guard lock(mutex_);
        const Window* w = find(window.value);
        return w ? get(*w) : fallback;
    }
    const Window* find(std::uint64_t handle) const;
    Window* find(std::uint64_t handle);
    std::optional<platform::ScreenRect> monitor_of_rect_locked(const platform::ScreenRect& rect) const;
    bool activate_locked(platform::WindowHandle window);

    mutable std::mutex mutex_;
    std::vector<Window> windows_;
    std::vector<platform::ScreenRect> monitors_;
    std::optional<std::uint64_t> foreground_;
    std::map<std::uint32_t, std::string> images_;
    std::map<std::string, std::string> descriptions_;
    std::function<void(std::uint64_t)> on_close_;
    bool refuse_foreground_ = false;
    int refusals_ = 0;
    std::string move_error_;
    bool alt_held_ = false;
    std::function<std::uint32_t(const platform::ScreenRect&)> screen_ = [](const platform::ScreenRect&) {
        return 0x404040u;
    };
    std::vector<platform::ScreenRect> failing_screen_;
    std::vector<std::string> actions_;
    std::vector<PrintRequest> prints_;
    std::vector<PrintRequest> screen_copies_;
};

}  // namespace corvane::test
