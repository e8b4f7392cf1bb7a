#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/platform/input_desktop.hpp"

// Windows shows one desktop at a time (the normal one, the sign-in and lock screen's, an
// elevation prompt's), and a thread reaches only the desktop it is attached to. When the host
// runs as LocalSystem, every thread that injects input, reads the cursor, captures the screen or
// looks at windows calls `follow_input_desktop` before it acts and is moved to the desktop that
// is showing; in a user's session the call does nothing. A moved thread is put back on its first
// desktop when it ends.
namespace corvane::host {

class InputDesktop {
public:
    explicit InputDesktop(std::shared_ptr<platform::InputDesktops> desktops);
    InputDesktop(const InputDesktop&) = delete;
    InputDesktop& operator=(const InputDesktop&) = delete;

    // Set once at host start, when the process runs as LocalSystem.
    void set_follow_enabled(bool enabled);

    // Moves the calling thread to the desktop that is showing, and notes that desktop's name.
    void follow_input_desktop();
    // Moves the calling thread to `desktop`, which it takes over. Gives back a handle for the
    // caller to close: the desktop the thread was moved to before, or `desktop` itself when the
    // move failed.
    std::optional<platform::DesktopHandle> switch_thread_desktop(platform::DesktopHandle desktop);

    // The name of the desktop last seen showing (empty before the first), whether it is the
    // normal one, and how often the name changed.
    std::string desktop_name() const;
    bool on_default_desktop() const;
    std::uint64_t desktop_generation() const;

private:
    void note_desktop_name(const std::string& name);

    const std::shared_ptr<platform::InputDesktops> desktops_;
    std::atomic<bool> follow_enabled_{false};
    std::atomic<bool> open_failing_{false};
    mutable std::mutex name_mutex_;  // held only to compare and store the name
    std::string desktop_name_;
    std::atomic<bool> on_default_desktop_{true};
    std::atomic<std::uint64_t> desktop_generation_{0};
};

// The process's, over the machine's window station.
InputDesktop& input_desktop();

void follow_input_desktop();
bool on_default_desktop();
std::string desktop_name();

}  // namespace corvane::host
