/*
 * Keeps the privacy settings in force and runs the covers on a detached thread of their own. That
 * thread is started at most once, on first need and only where the system can leave a window out
 * of captures; the starter waits on a promise for its control window. Afterwards other threads
 * change the shared PrivacyState and post an update to that window, which makes the thread look at
 * the state again. The free functions at the end forward to the one instance of the process.
 */
#include "desktop/privacy_covers.hpp"

#include <future>
#include <system_error>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/platform/capture_exclusion.hpp"
#include "corvane/platform/files.hpp"
#include "state/virtual_monitor.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

std::string settings_text(const Settings& settings) {
    return fmt::format("screens {}, {}, {}", settings.cover_screens ? "covered while connected" : "not covered",
                       settings.lock_when_ended ? "locked when a session ends" : "not locked when a session ends",
                       settings.idle_minutes > 0 ? fmt::format("sessions ended after {} idle minutes", settings.idle_minutes)
                                                 : std::string("idle sessions kept"));
}

using WindowAnswer = std::promise<std::optional<platform::WindowId>>;

// The body of the covers' thread. The starter blocks until `answer` is set, so each way out sets
// it exactly once. The windows are made here and not by the starter, because the system delivers a
// window's messages to the thread that created it.
void cover_thread_main(std::shared_ptr<PrivacyState> state, std::shared_ptr<platform::CoverWindows> windows,
                       MonitorLister list_monitors, std::string virtual_monitor_name, WindowAnswer answer) {
    if (auto registered = windows->register_class(); !registered) {
        log::warn(kPrivacyLog, "privacy: no window class for the covers: {}", registered.error());
        answer.set_value(std::nullopt);
        return;
    }
    const auto control = windows->create_control_window();
    if (!control) {
        log::warn(kPrivacyLog, "privacy: no window for the covers: {}", control.error());
        answer.set_value(std::nullopt);
        return;
    }
    CoverKeeper keeper(*state, *windows, *control, std::move(list_monitors), std::move(virtual_monitor_name));
    answer.set_value(*control);
    // Pokes sent before the window was known were dropped, so the first look at the state is taken
    // here without waiting for one.
    keeper.update(false);
    windows->run_message_loop(keeper);
}

}  // namespace

PrivacyCovers::PrivacyCovers(Ports ports) : state_(std::make_shared<PrivacyState>()), ports_(std::move(ports)) {}

void PrivacyCovers::load_privacy_settings(const std::filesystem::path& path) {
    Settings settings;
    const auto read = platform::read_file_if_present(path);
    if (!read) {
        log::warn(kPrivacyLog, "privacy: {} could not be read ({}); every choice is off", path.string(), read.error());
    } else if (*read) {
        if (auto parsed = parse_settings(**read))
            settings = *parsed;
        else
            log::warn(kPrivacyLog, "privacy: {} could not be read ({}); every choice is off", path.string(),
                      parsed.error());
    }
    // Recorded even when the file is missing or unreadable, so that a later save knows where to
    // write.
    ports_.settings_file->record(path);
    apply_privacy_settings(settings);
}

void PrivacyCovers::apply_privacy_settings(const Settings& settings) {
    Settings old;
    {
        // Held only for the swap, as starting the thread below can wait for its answer and readers
        // of the settings should not wait with it.
        const std::lock_guard lock(state_->settings_mutex);
        old = state_->settings;
        state_->settings = settings;
    }
    if (old != settings) log::info(kPrivacyLog, "privacy: {}", settings_text(settings));
    // Comes before the poke, which does nothing without a window. Once a start has been tried,
    // this returns the known result.
    if (settings.cover_screens) start_privacy_thread();
    // Switching the choice off takes covers down at once, unless a client asked for them.
    poke_covers(old.cover_screens && !settings.cover_screens);
}

bool PrivacyCovers::covers_supported() {
    // Callers that arrive during the first check wait for it, so `exclusion_` is filled in before
    // it is read and does not change afterwards.
    std::call_once(supported_once_, [this] { exclusion_ = ports_.capture_exclusion(); });
    return exclusion_.supported;
}

bool PrivacyCovers::start_privacy_thread() {
    const std::lock_guard lock(start_mutex_);
    if (start_tried_) return has_window_;
    // Set before the attempt, so a failure is final as well: later calls return false without
    // trying again.
    start_tried_ = true;
    if (const auto window = make_cover_window()) {
        // Stored first because `poke_covers` reads `has_window_` without the mutex and then relies
        // on this value.
        window_ = window->value;
        has_window_ = true;
    }
    return has_window_;
}

std::optional<platform::WindowId> PrivacyCovers::make_cover_window() {
    if (!covers_supported()) {
        log::warn(kPrivacyLog, "privacy: this PC cannot leave a window out of the picture ({}); the screens are not covered",
                  exclusion_.why_not);
        return std::nullopt;
    }
    WindowAnswer answer;
    auto answered = answer.get_future();
    try {
        // The thread gets its own shared pointers and copies, not `this`, so it does not depend on
        // the life of this object. The lambda is mutable because the promise can only be moved on.
        start_thread("corvane-privacy", [state = state_, windows = ports_.windows, list = ports_.list_monitors,
                                         name = ports_.virtual_monitor_name, answer = std::move(answer)]() mutable {
            cover_thread_main(std::move(state), std::move(windows), std::move(list), std::move(name),
                              std::move(answer));
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    try {
        // Blocks until the thread has a window or has given up. If the promise is destroyed
        // unanswered, `get` throws and the result is no window.
        return answered.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

void PrivacyCovers::poke_covers(bool hide_now) {
    if (!has_window_) return;
    (void)ports_.windows->post_update(platform::WindowId{window_}, hide_now);
}

PrivacyCovers& privacy_covers() {
    // Built on the first call; C++ makes other threads wait until that is done.
    static PrivacyCovers instance(PrivacyCovers::Ports{platform::system_cover_windows(), [] { return platform::list_monitors(); },
                                                       std::string(kVirtualMonitorName), &settings_file(), platform::capture_exclusion});
    return instance;
}

void load_privacy_settings(const std::filesystem::path& path) { privacy_covers().load_privacy_settings(path); }
void apply_privacy_settings(const Settings& settings) { privacy_covers().apply_privacy_settings(settings); }
bool covers_supported() { return privacy_covers().covers_supported(); }
bool start_privacy_thread() { return privacy_covers().start_privacy_thread(); }
void poke_covers(bool hide_now) { privacy_covers().poke_covers(hide_now); }

}  // namespace corvane::host
