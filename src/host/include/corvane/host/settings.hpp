#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

namespace corvane::host {

// The host's privacy choices: kept in "settings.json", sent with the control pipe's `settings`
// command and shown in its state.
struct Settings {
    bool cover_screens = false;    // cover the PC's screens while a client is connected
    bool lock_when_ended = false;  // lock the PC when a session ends
    std::uint32_t idle_minutes = 0;  // end a session after this many idle minutes; 0: never

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The most `idle_minutes` that is stored and put in force: one day.
inline constexpr std::uint32_t kMaxIdleMinutes = 1440;

// One Settings object followed only by JSON white space. Every member is optional (a missing one
// takes its default), none may be null, a repeated one is refused and unknown ones are skipped.
Result<Settings> parse_settings(std::string_view text);

// The text of "settings.json": the three members, two spaces in, one per line, no line end after
// the closing brace.
std::string settings_file_text(const Settings& settings);

}  // namespace corvane::host
