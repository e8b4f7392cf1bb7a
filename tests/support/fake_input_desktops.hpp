#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "corvane/platform/input_desktop.hpp"

namespace corvane::test {

// A window station a test drives: which desktop shows, whether it can be opened or named, and
// which threads cannot be moved (as threads that own windows cannot). Every thread starts on the
// station's starting desktop (handle 1). Safe to use from several threads.
class FakeInputDesktops final : public platform::InputDesktops {
public:
    static constexpr platform::DesktopHandle kStartingDesktop{1};

    // The desktop that shows from now on.
    void show(std::string name);
    void set_open_failing(bool failing);
    void set_names_unreadable(bool unreadable);
    // Moves of the calling thread fail from now on.
    void refuse_moves_of_this_thread();

    // The desktop a thread is on.
    platform::DesktopHandle desktop_of(std::thread::id thread) const;
    // The name of the desktop a handle was opened on.
    std::string name_of(platform::DesktopHandle desktop) const;
    // Handles opened and not yet closed.
    std::size_t open_handles() const;
    std::size_t opens() const;

    Result<platform::DesktopHandle> open_input_desktop() override;
    Result<std::string> desktop_name(platform::DesktopHandle desktop) override;
    Status set_thread_desktop(platform::DesktopHandle desktop) override;
    std::optional<platform::DesktopHandle> thread_desktop() override;
    Status close_desktop(platform::DesktopHandle desktop) override;

private:
    mutable std::mutex mutex_;
    std::string showing_ = "Default";
    bool open_failing_ = false;
    bool names_unreadable_ = false;
    std::set<std::thread::id> refused_;
    std::uintptr_t next_handle_ = 2;
    std::map<std::uintptr_t, std::string> opened_;  // every handle ever opened, with its desktop
    std::set<std::uintptr_t> open_;
    std::size_t opens_ = 0;
    std::map<std::thread::id, platform::DesktopHandle> threads_;
};

}  // namespace corvane::test
