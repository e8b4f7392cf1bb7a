#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/platform/capture_exclusion.hpp"
#include "corvane/platform/cover_windows.hpp"
#include "desktop/cover_keeper.hpp"
#include "desktop/privacy_state.hpp"
#include "state/settings_file.hpp"

// While a client is connected the host can hide what happens on its own screens from people in
// the room: an opaque black window over every monitor that the system leaves out of every screen
// capture, so the client still sees the real desktop. This holds the host's privacy choices in
// memory, decides when covers are called for and runs the thread "corvane-privacy", which owns
// the covers. Other threads reach that thread only by poking it.
namespace corvane::host {

class PrivacyCovers {
public:
    struct Ports {
        std::shared_ptr<platform::CoverWindows> windows;
        MonitorLister list_monitors;
        // The virtual display driver's monitor, never covered; empty when none is known.
        std::string virtual_monitor_name;
        // Where the path of the settings read is remembered for later saves.
        SettingsFile* settings_file = nullptr;
        // Whether this system can leave a window out of a capture, and why not.
        std::function<platform::CaptureExclusion()> capture_exclusion;
    };

    explicit PrivacyCovers(Ports ports);
    PrivacyCovers(const PrivacyCovers&) = delete;
    PrivacyCovers& operator=(const PrivacyCovers&) = delete;

    PrivacyState& state() { return *state_; }
    // For threads that outlive their caller (the lock after a session).
    std::shared_ptr<PrivacyState> shared_state() const { return state_; }

    // Reads "settings.json" (all off, with a warning, when it cannot be read; silently when it
    // does not exist), remembers its path for later saves and puts the settings in force.
    void load_privacy_settings(const std::filesystem::path& path);
    void apply_privacy_settings(const Settings& settings);
    Settings settings_in_force() const { return state_->settings_in_force(); }

    // Whether this system can leave a window out of a capture; worked out once.
    bool covers_supported();

    // Makes the covers' control window once (other callers wait for the first one's result);
    // whether it exists.
    bool start_privacy_thread();

    // Tells the covers' thread to look again; `hide_now` takes covers that are no longer called
    // for down at once. Nothing while the thread has no window.
    void poke_covers(bool hide_now);

    // The session side of the rule: each change is followed by `poke_covers`.
    void add_live_session() { state_->live_sessions += 1; }
    void remove_live_session() { state_->live_sessions -= 1; }
    void add_cover_request() { state_->covers_wanted += 1; }
    void remove_cover_request() { state_->covers_wanted -= 1; }
    int live_sessions() const { return state_->live_sessions; }
    int covers_wanted() const { return state_->covers_wanted; }

private:
    std::optional<platform::WindowId> make_cover_window();

    const std::shared_ptr<PrivacyState> state_;
    const Ports ports_;

    std::once_flag supported_once_;
    platform::CaptureExclusion exclusion_;

    std::mutex start_mutex_;  // held by the first starter until the thread has answered
    bool start_tried_ = false;
    std::atomic<bool> has_window_{false};
    std::atomic<std::uintptr_t> window_{0};  // set once, before `has_window_`
};

// The process's: the machine's windows, its monitors, and no virtual display driver's monitor
// known yet.
PrivacyCovers& privacy_covers();

void load_privacy_settings(const std::filesystem::path& path);
void apply_privacy_settings(const Settings& settings);
bool covers_supported();
bool start_privacy_thread();
void poke_covers(bool hide_now);

}  // namespace corvane::host
