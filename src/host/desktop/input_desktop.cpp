#include "desktop/input_desktop.hpp"

#include <thread>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"

namespace corvane::host {
namespace {

constexpr std::string_view kDesktopLog = "corvane::desktop";

// Static initialisation runs on the program's main thread.
const std::thread::id main_thread = std::this_thread::get_id();

std::string thread_name_for_logs() {
    const auto& name = current_thread_name();
    if (!name.empty()) return name;
    return std::this_thread::get_id() == main_thread ? "main" : "(unnamed)";
}

bool is_default_desktop(std::string_view name) {
    constexpr std::string_view kDefault = "default";
    if (name.size() != kDefault.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? char(name[i] - 'A' + 'a') : name[i];
        if (c != kDefault[i]) return false;
    }
    return true;
}

// What this thread's moves left behind, undone when the thread ends.
struct DesktopGuard {
    std::shared_ptr<platform::InputDesktops> desktops;  // the station the handles below are of
    std::optional<platform::DesktopHandle> current;  // owned: the desktop the thread was moved to
    std::optional<platform::DesktopHandle> first_desktop;  // not owned: where the thread started
    std::uint64_t warned_generation = 0;  // the desktop generation + 1 at the thread's last warning

    DesktopGuard() = default;
    DesktopGuard(const DesktopGuard&) = delete;
    DesktopGuard& operator=(const DesktopGuard&) = delete;
    ~DesktopGuard() { drop(); }

    // Puts the thread back on its first desktop and closes the one it was moved to; failures
    // change nothing for a thread that is going.
    void drop() {
        if (current) {
            if (first_desktop) (void)desktops->set_thread_desktop(*first_desktop);
            (void)desktops->close_desktop(*current);
        }
        current.reset();
        first_desktop.reset();
        warned_generation = 0;
    }
};

thread_local DesktopGuard guard;

DesktopGuard& guard_for(const std::shared_ptr<platform::InputDesktops>& desktops) {
    // A thread moved over another station first (only tests make two) goes back before it moves
    // over this one.
    if (guard.desktops != desktops) {
        guard.drop();
        guard.desktops = desktops;
    }
    return guard;
}

}  // namespace

InputDesktop::InputDesktop(std::shared_ptr<platform::InputDesktops> desktops) : desktops_(std::move(desktops)) {}

void InputDesktop::set_follow_enabled(bool enabled) { follow_enabled_ = enabled; }

void InputDesktop::follow_input_desktop() {
    if (!follow_enabled_) return;
    auto opened = desktops_->open_input_desktop();
    if (!opened) {
        // One warning per period of failure, however many threads keep trying.
        if (!open_failing_.exchange(true))
            log::warn(kDesktopLog, "input: could not open the desktop showing ({}); threads stay where they are until it can be",
                      opened.error());
        return;
    }
    if (open_failing_.exchange(false)) log::info(kDesktopLog, "input: the desktop showing can be opened again");
    if (const auto name = desktops_->desktop_name(*opened)) note_desktop_name(*name);
    // The desktop is opened anew on every call and replaces the thread's handle, also when it did
    // not change: a handle kept from before a switch could name a desktop that is gone.
    if (const auto to_close = switch_thread_desktop(*opened)) (void)desktops_->close_desktop(*to_close);
}

std::optional<platform::DesktopHandle> InputDesktop::switch_thread_desktop(platform::DesktopHandle desktop) {
    auto& mine = guard_for(desktops_);
    if (!mine.first_desktop) mine.first_desktop = desktops_->thread_desktop();
    const auto moved = desktops_->set_thread_desktop(desktop);
    if (moved) {
        auto previous = mine.current;
        mine.current = desktop;
        return previous;
    }
    // A thread that cannot be moved warns once per desktop change, not on every call.
    const auto mark = desktop_generation_.load() + 1;
    if (mine.warned_generation != mark) {
        mine.warned_generation = mark;
        log::warn(kDesktopLog, "input: thread {} could not go to the {} desktop ({}): what it does there is lost",
                  thread_name_for_logs(), desktop_name(), moved.error());
    }
    return desktop;
}

void InputDesktop::note_desktop_name(const std::string& name) {
    const std::lock_guard lock(name_mutex_);
    if (name == desktop_name_) return;
    log::info(kDesktopLog, "input: now on the {} desktop", name);
    on_default_desktop_ = is_default_desktop(name);
    desktop_generation_ += 1;
    desktop_name_ = name;
}

std::string InputDesktop::desktop_name() const {
    const std::lock_guard lock(name_mutex_);
    return desktop_name_;
}

bool InputDesktop::on_default_desktop() const { return on_default_desktop_; }

std::uint64_t InputDesktop::desktop_generation() const { return desktop_generation_; }

InputDesktop& input_desktop() {
    static InputDesktop instance(platform::system_input_desktops());
    return instance;
}

void follow_input_desktop() { input_desktop().follow_input_desktop(); }

bool on_default_desktop() { return input_desktop().on_default_desktop(); }

std::string desktop_name() { return input_desktop().desktop_name(); }

}  // namespace corvane::host
