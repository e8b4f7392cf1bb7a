/*
 * Models a desktop as a front-to-back list of windows in memory, along with monitors, process
 * images, screen colours and a foreground handle. Setters change that state, queries look windows
 * up by handle and give a fallback for unknown ones, and the calls that act write a log entry
 * before they try anything. One non-recursive mutex guards it all: public methods take it, while
 * find and the helpers ending in _locked expect it to be held already. The close action runs
 * without the lock, but the callbacks given to change and set_screen run with it held.
 */
#include "support/fake_top_level_windows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::test {
namespace {

std::string hex(std::uint64_t handle) { return fmt::format("0x{:x}", handle); }

// Builds a picture of one colour, given as 0xRRGGBB and stored as blue, green, red and a zero
// fourth byte: 0x112233 becomes 33 22 11 00 for each pixel.
platform::BgraPicture filled(std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
    platform::BgraPicture picture{{}, width, height};
    // Widening width first makes the whole product std::size_t arithmetic, so it does not wrap at
    // 32 bits where std::size_t is wider.
    picture.pixels.reserve(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
        picture.pixels.push_back(static_cast<std::uint8_t>(colour));
        picture.pixels.push_back(static_cast<std::uint8_t>(colour >> 8));
        picture.pixels.push_back(static_cast<std::uint8_t>(colour >> 16));
        picture.pixels.push_back(0);
    }
    return picture;
}

}  // namespace

void FakeTopLevelWindows::add(Window window) {
    const std::lock_guard lock(mutex_);
    // New windows go to the back, so the first one added stays frontmost until an activation
    // reorders the list.
    windows_.push_back(std::move(window));
}

void FakeTopLevelWindows::remove(std::uint64_t handle) {
    const std::lock_guard lock(mutex_);
    std::erase_if(windows_, [handle](const Window& w) { return w.handle == handle; });
    // Drops the foreground along with its window, so foreground() does not go on naming a handle
    // that was just removed.
    if (foreground_ == handle) foreground_.reset();
}

void FakeTopLevelWindows::change(std::uint64_t handle, const std::function<void(Window&)>& edit) {
    const std::lock_guard lock(mutex_);
    // The edit runs with the mutex held, so it must work only on the Window it is given; calling a
    // method of this object from it would deadlock. An unknown handle skips the edit silently.
    if (auto* window = find(handle)) edit(*window);
}

bool FakeTopLevelWindows::has(std::uint64_t handle) const {
    const std::lock_guard lock(mutex_);
    return find(handle) != nullptr;
}

void FakeTopLevelWindows::set_monitors(std::vector<platform::ScreenRect> monitors) {
    const std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void FakeTopLevelWindows::set_foreground_window(std::optional<std::uint64_t> handle) {
    const std::lock_guard lock(mutex_);
    // Sets the handle directly: it is not checked against the list, the window order stays as it
    // is, and nothing is logged. Activations go through activate_locked instead.
    foreground_ = handle;
}

void FakeTopLevelWindows::set_image(std::uint32_t process_id, std::string path) {
    const std::lock_guard lock(mutex_);
    images_[process_id] = std::move(path);
}

void FakeTopLevelWindows::set_description(std::string path, std::string description) {
    const std::lock_guard lock(mutex_);
    descriptions_[std::move(path)] = std::move(description);
}

void FakeTopLevelWindows::on_close(std::function<void(std::uint64_t)> action) {
    const std::lock_guard lock(mutex_);
    on_close_ = std::move(action);
}

void FakeTopLevelWindows::refuse_foreground(bool refuse) {
    const std::lock_guard lock(mutex_);
    refuse_foreground_ = refuse;
}

void FakeTopLevelWindows::set_screen(std::function<std::uint32_t(const platform::ScreenRect&)> colour) {
    const std::lock_guard lock(mutex_);
    screen_ = std::move(colour);
}

void FakeTopLevelWindows::fail_screen(platform::ScreenRect rect) {
    const std::lock_guard lock(mutex_);
    failing_screen_.push_back(rect);
}

std::vector<std::string> FakeTopLevelWindows::actions() const {
    const std::lock_guard lock(mutex_);
    return actions_;
}

std::vector<FakeTopLevelWindows::PrintRequest> FakeTopLevelWindows::prints() const {
    const std::lock_guard lock(mutex_);
    return prints_;
}

std::vector<FakeTopLevelWindows::PrintRequest> FakeTopLevelWindows::screen_copies() const {
    const std::lock_guard lock(mutex_);
    return screen_copies_;
}

// Returns the first match from the front, or null. The pointer refers into windows_, so it is good
// only while the caller holds the mutex and the list is not added to, erased from or reordered.
const FakeTopLevelWindows::Window* FakeTopLevelWindows::find(std::uint64_t handle) const {
    for (const auto& window : windows_)
        if (window.handle == handle) return &window;
    return nullptr;
}

FakeTopLevelWindows::Window* FakeTopLevelWindows::find(std::uint64_t handle) {
    for (auto& window : windows_)
        if (window.handle == handle) return &window;
    return nullptr;
}

std::vector<platform::WindowHandle> FakeTopLevelWindows::list() {
    const std::lock_guard lock(mutex_);
    std::vector<platform::WindowHandle> handles;
    for (const auto& window : windows_) handles.push_back({window.handle});
    return handles;
}

bool FakeTopLevelWindows::exists(platform::WindowHandle window) { return has(window.value); }

bool FakeTopLevelWindows::visible(platform::WindowHandle window) {
    return read(window, false, [&](const Window& w) { return w.visible; });
}

bool FakeTopLevelWindows::minimized(platform::WindowHandle window) {
    return read(window, false, [&](const Window& w) { return w.minimized; });
}

bool FakeTopLevelWindows::enabled(platform::WindowHandle window) {
    // Unlike the other flags, this one falls back to true, so an unknown window counts as enabled.
    return read(window, true, [&](const Window& w) { return w.enabled; });
}

bool FakeTopLevelWindows::hung(platform::WindowHandle window) {
    return read(window, false, [&](const Window& w) { return w.hung; });
}

platform::WindowStyle FakeTopLevelWindows::style(platform::WindowHandle window) {
    return read(window, platform::WindowStyle{}, [&](const Window& w) { return w.style; });
}

std::optional<bool> FakeTopLevelWindows::cloaked(platform::WindowHandle window) {
    return read(window, std::optional<bool>{}, [&](const Window& w) { return w.cloaked; });
}

std::string FakeTopLevelWindows::class_name(platform::WindowHandle window) {
    return read(window, std::string{}, [&](const Window& w) { return w.class_name; });
}

std::string FakeTopLevelWindows::title(platform::WindowHandle window) {
    return read(window, std::string{}, [&](const Window& w) { return w.title; });
}

std::optional<std::uint32_t> FakeTopLevelWindows::process_id(platform::WindowHandle window) {
    return read(window, std::optional<std::uint32_t>{}, [&](const Window& w) { return w.process_id; });
}

std::optional<platform::ScreenRect> FakeTopLevelWindows::window_rect(platform::WindowHandle window) {
    return read(window, std::optional<platform::ScreenRect>{}, [&](const Window& w) { return std::optional(w.rect); });
}

std::optional<platform::ScreenRect> FakeTopLevelWindows::frame_bounds(platform::WindowHandle window) {
    return read(window, std::optional<platform::ScreenRect>{}, [&](const Window& w) { return w.frame_bounds; });
}

std::optional<platform::ScreenRect> FakeTopLevelWindows::restored_rect(platform::WindowHandle window) {
    // A window without a restored rectangle of its own reports its current one; none is returned
    // only for an unknown window.
    return read(window, std::optional<platform::ScreenRect>{}, [&](const Window& w) { return std::optional(w.restored.value_or(w.rect)); });
}

std::optional<platform::ScreenRect> FakeTopLevelWindows::monitor_of(platform::WindowHandle window) {
    // read already holds the mutex here, so this has to use the _locked helper; monitor_of_rect
    // would lock it a second time.
    return read(window, std::optional<platform::ScreenRect>{}, [&](const Window& w) { return monitor_of_rect_locked(w.rect); });
}

std::optional<platform::WindowHandle> FakeTopLevelWindows::owner(platform::WindowHandle window) {
    const std::lock_guard lock(mutex_);
    const Window* w = find(window.value);
    if (!w || !w->owner) return std::nullopt;
    return platform::WindowHandle{*w->owner};
}

// Follows owner links upwards until a window has no owner or is not in the list. An unknown window
// is therefore its own root, and an owner handle that was never added is still returned as the
// root.
platform::WindowHandle FakeTopLevelWindows::root_owner(platform::WindowHandle window) {
    const std::lock_guard lock(mutex_);
    std::uint64_t at = window.value;
    // The cap of 32 steps ends the walk even when a test makes two windows own each other.
    for (int step = 0; step < 32; ++step) {
        const Window* w = find(at);
        if (!w || !w->owner) break;
        at = *w->owner;
    }
    return {at};
}

std::optional<std::string> FakeTopLevelWindows::process_image_path(std::uint32_t process_id) {
    const std::lock_guard lock(mutex_);
    const auto found = images_.find(process_id);
    if (found == images_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> FakeTopLevelWindows::file_description(const std::string& image_path) {
    const std::lock_guard lock(mutex_);
    // The path has to match the one given to set_description character for character.
    const auto found = descriptions_.find(image_path);
    if (found == descriptions_.end()) return std::nullopt;
    return found->second;
}

std::optional<platform::WindowHandle> FakeTopLevelWindows::foreground() {
    const std::lock_guard lock(mutex_);
    if (!foreground_) return std::nullopt;
    return platform::WindowHandle{*foreground_};
}

std::optional<platform::ScreenRect> FakeTopLevelWindows::monitor_of_rect(const platform::ScreenRect& rect) {
    const std::lock_guard lock(mutex_);
    return monitor_of_rect_locked(rect);
}

// Picks the monitor that shares the largest area with the rectangle, or none when nothing
// overlaps. For monitors spanning x 0 to 1920 and 1920 to 3840, both from y 0 to 1080, a rectangle
// from (1900, 0) to (2000, 100) overlaps them by 2000 and 8000, so the second wins.
std::optional<platform::ScreenRect> FakeTopLevelWindows::monitor_of_rect_locked(const platform::ScreenRect& rect) const {
    std::optional<platform::ScreenRect> best;
    std::int64_t best_area = 0;
    for (const auto& monitor : monitors_) {
        const std::int64_t w = std::min(rect.right, monitor.right) - std::max(rect.left, monitor.left);
        const std::int64_t h = std::min(rect.bottom, monitor.bottom) - std::max(rect.top, monitor.top);
        // Both sides must be positive: for a rectangle that misses the monitor diagonally, two
        // negative extents would otherwise multiply to a positive area.
        const std::int64_t area = w > 0 && h > 0 ? w * h : 0;
        // The strict comparison keeps the earlier monitor on a tie and rejects an area of zero.
        if (area > best_area) {
            best = monitor;
            best_area = area;
        }
    }
    return best;
}

bool FakeTopLevelWindows::minimize(platform::WindowHandle window) {
    const std::lock_guard lock(mutex_);
    // Logged before the lookup, so actions() also shows requests for windows that do not exist.
    // Only the flag changes afterwards; the window order and the foreground stay as they were.
    actions_.push_back("minimize " + hex(window.value));
    Window* w = find(window.value);
    if (!w) return false;
    w->minimized = true;
    return true;
}

bool FakeTopLevelWindows::restore(platform::WindowHandle window) {
    const std::lock_guard lock(mutex_);
    actions_.push_back("restore " + hex(window.value));
    Window* w = find(window.value);
    if (!w) return false;
    w->minimized = false;
    return true;
}

bool FakeTopLevelWindows::set_foreground(platform::WindowHandle window) {
    const std::lock_guard lock(mutex_);
    actions_.push_back("foreground " + hex(window.value));
    return activate_locked(window);
}

bool FakeTopLevelWindows::force_foreground(platform::WindowHandle window) {
    const std::lock_guard lock(mutex_);
    actions_.push_back("force foreground " + hex(window.value));
    return activate_locked(window);
}

// Shared by plain and forced activation, which differ only in their log entry. The caller holds
// the mutex and has already logged the request.
bool FakeTopLevelWindows::activate_locked(platform::WindowHandle window) {
    const auto at = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.handle == window.value; });
    // An unknown window or a standing refusal returns before the countdown below, so neither uses
    // up one of the counted refusals.
    if (at == windows_.end() || refuse_foreground_) return false;
    if (refusals_ > 0) {
        --refusals_;
        return false;
    }
    // Brings the window to the front and shifts those ahead of it back by one, keeping their
    // order: activating C in A, B, C gives C, A, B.
    std::rotate(windows_.begin(), at, at + 1);
    foreground_ = window.value;
    return true;
}

Status FakeTopLevelWindows::move_window(platform::WindowHandle window, std::int32_t x, std::int32_t y) {
    const std::lock_guard lock(mutex_);
    actions_.push_back(fmt::format("move {} to ({}, {})", hex(window.value), x, y));
    Window* w = find(window.value);
    if (!w) return fail("no such window");
    // An empty move_error_ means moves succeed, so fail_moves with an empty string turns the
    // failure off again.
    if (!move_error_.empty()) return fail(move_error_);
    // Keeps the size while moving the corner: {0, 0, 100, 100} moved to (20, 30) becomes {20, 30,
    // 120, 130}. frame_bounds and restored are not moved along.
    w->rect = {x, y, x + (w->rect.right - w->rect.left), y + (w->rect.bottom - w->rect.top)};
    return {};
}

bool FakeTopLevelWindows::alt_held() {
    const std::lock_guard lock(mutex_);
    return alt_held_;
}

void FakeTopLevelWindows::refuse_next_foregrounds(int count) {
    const std::lock_guard lock(mutex_);
    // Replaces whatever count was left rather than adding to it.
    refusals_ = count;
}

void FakeTopLevelWindows::fail_moves(std::string error) {
    const std::lock_guard lock(mutex_);
    move_error_ = std::move(error);
}

void FakeTopLevelWindows::set_alt_held(bool held) {
    const std::lock_guard lock(mutex_);
    alt_held_ = held;
}

bool FakeTopLevelWindows::post_close(platform::WindowHandle window) {
    // The action is copied under the lock and called after the lock is released, so it can call
    // back into this object, for example to remove the window.
    std::function<void(std::uint64_t)> action;
    {
        const std::lock_guard lock(mutex_);
        actions_.push_back("close " + hex(window.value));
        if (!find(window.value)) return false;
        action = on_close_;
    }
    if (action) action(window.value);
    // True means that the window was there when the request came. The window stays in the list
    // unless the action removes it.
    return true;
}

Result<platform::BgraPicture> FakeTopLevelWindows::print_window(platform::WindowHandle window,
                                                                const platform::ScreenRect& window_rect,
                                                                const platform::ScreenRect& shown, std::uint32_t width,
                                                                std::uint32_t height) {
    const std::lock_guard lock(mutex_);
    // Recorded before the window is checked, so prints() includes the requests that fail.
    prints_.push_back({window.value, window_rect, shown, width, height});
    const Window* w = find(window.value);
    if (!w || !w->colour) return fail("the window did not draw itself");
    return filled(width, height, *w->colour);
}

Result<platform::BgraPicture> FakeTopLevelWindows::copy_screen(const platform::ScreenRect& rect, std::uint32_t width,
                                                               std::uint32_t height) {
    const std::lock_guard lock(mutex_);
    // Screen copies reuse PrintRequest, with 0 for the window and the same rectangle in both
    // places.
    screen_copies_.push_back({0, rect, rect, width, height});
    // Only a rectangle equal to a failing one fails; one that merely overlaps it is still copied.
    if (std::find(failing_screen_.begin(), failing_screen_.end(), rect) != failing_screen_.end())
        return fail("the screen could not be copied");
    // screen_ is asked once per copy, for the whole rectangle, and runs under the mutex, so it
    // must not call this object.
    return filled(width, height, screen_(rect));
}

}  // namespace corvane::test
