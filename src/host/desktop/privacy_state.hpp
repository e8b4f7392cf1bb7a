#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "state/settings.hpp"

// What the host's privacy parts share, one of each per process: the choices in force, the
// sessions running and those whose client asked for the privacy screen, and the covers' words.
namespace corvane::host {

struct PrivacyState {
    Settings settings_in_force() const {
        const std::lock_guard lock(settings_mutex);
        return settings;
    }

    // Covers are called for while a session runs and the screens are to be covered, by choice
    // or because a client asked.
    bool covers_called_for() const {
        return live_sessions.load() > 0 && (settings_in_force().cover_screens || covers_wanted.load() > 0);
    }

    mutable std::mutex settings_mutex;  // held only to copy or replace the settings
    Settings settings;  // all off until the file is read
    std::atomic<int> live_sessions{0};
    std::atomic<int> covers_wanted{0};
    std::atomic<bool> cover_text_shown{false};
    std::atomic<std::uint64_t> cover_text_turn{0};  // how often covers went up
};

}  // namespace corvane::host
