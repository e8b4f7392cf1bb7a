/*
 * Answers desktop calls from tables in memory. Opening issues a handle bound to the desktop
 * showing at that moment; naming it or moving a thread to it works only until it is closed. Each
 * method takes the one mutex, which is not recursive, so none may call another.
 */
#include "support/fake_input_desktops.hpp"

namespace corvane::test {

// Handles already open keep the desktop they were opened on; only later opens see the new name.
void FakeInputDesktops::show(std::string name) {
    const std::lock_guard lock(mutex_);
    showing_ = std::move(name);
}

void FakeInputDesktops::set_open_failing(bool failing) {
    const std::lock_guard lock(mutex_);
    open_failing_ = failing;
}

void FakeInputDesktops::set_names_unreadable(bool unreadable) {
    const std::lock_guard lock(mutex_);
    names_unreadable_ = unreadable;
}

void FakeInputDesktops::refuse_moves_of_this_thread() {
    const std::lock_guard lock(mutex_);
    // Nothing takes a thread out of this set, so the refusal lasts.
    refused_.insert(std::this_thread::get_id());
}

platform::DesktopHandle FakeInputDesktops::desktop_of(std::thread::id thread) const {
    const std::lock_guard lock(mutex_);
    const auto found = threads_.find(thread);
    return found != threads_.end() ? found->second : kStartingDesktop;
}

std::string FakeInputDesktops::name_of(platform::DesktopHandle desktop) const {
    const std::lock_guard lock(mutex_);
    // The starting desktop is never in opened_, and its name stays the same whatever is showing.
    if (desktop == kStartingDesktop) return "Default";
    const auto found = opened_.find(desktop.value);
    return found != opened_.end() ? found->second : std::string();
}

std::size_t FakeInputDesktops::open_handles() const {
    const std::lock_guard lock(mutex_);
    return open_.size();
}

std::size_t FakeInputDesktops::opens() const {
    const std::lock_guard lock(mutex_);
    return opens_;
}

Result<platform::DesktopHandle> FakeInputDesktops::open_input_desktop() {
    const std::lock_guard lock(mutex_);
    if (open_failing_) return fail("Access is denied. (os error 5)");
    // Numbers start at 2 and are not reused, so a closed handle never comes to mean another
    // desktop.
    const platform::DesktopHandle handle{next_handle_++};
    opened_.emplace(handle.value, showing_);
    open_.insert(handle.value);
    opens_ += 1;
    return handle;
}

Result<std::string> FakeInputDesktops::desktop_name(platform::DesktopHandle desktop) {
    const std::lock_guard lock(mutex_);
    if (names_unreadable_) return fail("the name is not valid UTF-16");
    const auto found = opened_.find(desktop.value);
    if (found == opened_.end() || !open_.contains(desktop.value)) return fail("The handle is invalid. (os error 6)");
    return found->second;
}

Status FakeInputDesktops::set_thread_desktop(platform::DesktopHandle desktop) {
    const std::lock_guard lock(mutex_);
    if (refused_.contains(std::this_thread::get_id())) return fail("The requested resource is in use. (os error 170)");
    // The starting desktop needs no open handle, so a thread can always be sent back unless its
    // moves are refused.
    if (desktop != kStartingDesktop && !open_.contains(desktop.value)) return fail("The handle is invalid. (os error 6)");
    threads_[std::this_thread::get_id()] = desktop;
    return {};
}

std::optional<platform::DesktopHandle> FakeInputDesktops::thread_desktop() {
    const std::lock_guard lock(mutex_);
    const auto found = threads_.find(std::this_thread::get_id());
    return found != threads_.end() ? found->second : kStartingDesktop;
}

Status FakeInputDesktops::close_desktop(platform::DesktopHandle desktop) {
    const std::lock_guard lock(mutex_);
    // A second close fails. Only open_ loses the handle, so name_of can still name it, and threads
    // on it stay there.
    if (open_.erase(desktop.value) == 0) return fail("The handle is invalid. (os error 6)");
    return {};
}

}  // namespace corvane::test
