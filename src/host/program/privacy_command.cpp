/*
 * Shows or changes the privacy settings of a running host over its control pipe. The command first
 * asks for the host's state, lays the options given over the settings in that answer, and sends
 * the complete set back. What it prints comes from the host's replies, not from the words typed.
 */
#include "corvane/host/state_commands.hpp"

#include <fmt/format.h>

#include "control/control_client.hpp"
#include "control/control_pipe.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/host/system.hpp"
#include "corvane/platform/capture_exclusion.hpp"
#include "corvane/platform/services.hpp"
#include "program/privacy_request.hpp"
#include "program/running_host.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kIdleMinutes = "--idle-minutes";

// Keeps three cases apart: no option gives an empty optional, a valid number gives that number,
// and bad text or a number too large fails. 0 is a valid value, 1440 is still accepted and 1441 is
// refused.
Result<std::optional<std::uint32_t>> idle_minutes_option(Words args) {
    const auto value = option_value(args, kIdleMinutes);
    if (!value) return std::nullopt;
    const auto minutes = parse_unsigned<std::uint32_t>(*value);
    if (!minutes) {
        return fail(parse_error_with_message(
            fmt::format("{} is a number of minutes (0: never), not {}", kIdleMinutes, *value), minutes.error()));
    }
    if (*minutes > kMaxIdleMinutes) return fail("{} is at most {} (a day)", kIdleMinutes, kMaxIdleMinutes);
    return *minutes;
}

std::string_view on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

// Presence decides, not the value, so an asked "off" or 0 does replace what was shown. With cover
// off, lock on and 30 idle minutes shown, a change holding just idle_minutes 0 gives cover off,
// lock on and 0.
Settings PrivacyChange::applied_to(const Settings& shown) const {
    return Settings{
        .cover_screens = cover_screens.value_or(shown.cover_screens),
        .lock_when_ended = lock_when_ended.value_or(shown.lock_when_ended),
        .idle_minutes = idle_minutes.value_or(shown.idle_minutes),
    };
}

// The options are read in a fixed order and the first bad one is reported; no partly read change
// is returned.
Result<PrivacyChange> read_privacy_change(Words args) {
    auto cover = on_off_option(args, "--cover-screens");
    if (!cover) return fail(std::move(cover.error()));
    auto lock = on_off_option(args, "--lock-when-ended");
    if (!lock) return fail(std::move(lock.error()));
    auto idle = idle_minutes_option(args);
    if (!idle) return fail(std::move(idle.error()));
    return PrivacyChange{.cover_screens = *cover, .lock_when_ended = *lock, .idle_minutes = *idle};
}

std::string privacy_lines(const Settings& settings) {
    // 0 stands for no idle limit and prints as "never"; 15 prints as "15".
    const auto idle = settings.idle_minutes == 0 ? std::string("never") : std::to_string(settings.idle_minutes);
    return fmt::format(
        "Cover the screens while a client is connected: {}\n"
        "Lock this PC when a session ends:            {}\n"
        "End a session after idle minutes:            {}\n",
        on_off(settings.cover_screens), on_off(settings.lock_when_ended), idle);
}

bool asks_service_host(Words args, bool local_system, bool service_installed) {
    return (local_system || service_installed) && !option_value(args, "--state");
}

Status privacy_command(Words args, std::ostream& out) {
    const auto pipe = running_host_pipe(args);
    if (!pipe) return fail(pipe.error());
    const auto asked_at = std::chrono::system_clock::now();
    const auto state = send_control_command(*pipe, command::State{});
    if (!state) {
        // The order of these checks picks the advice: a busy host and a silent one are both
        // running, so just the remaining failures are reported as no host running.
        if (state.error().message() == kHostBusy) return fail(state.error().context("the host here is busy; try again"));
        // A host that holds its pipe and is silent is there: starting one is no advice for it.
        if (did_not_answer(state.error())) {
            const auto unanswered = unanswered_host(state.error(), *pipe, asked_at);
            return fail(unanswered.error.context(
                fmt::format("{}: {}", unanswered_text(unanswered), unanswered_advice(unanswered))));
        }
        return fail(state.error().context(std::string(not_running_text(args))));
    }

    // Options are read after the host has answered, so with no host running that is reported even
    // when an option is mistyped. A bad option still stops the command before any change is sent.
    const auto change = read_privacy_change(args);
    if (!change) return fail(change.error());
    // Without an option to change, the first answer already holds all there is to print, and no
    // second message is sent.
    if (!change->any()) {
        if (state->error) return fail("the host did not change them: {}", *state->error);
        out << privacy_lines(state->state.settings);
        return {};
    }

    // The host applies and keeps them, and answers with what it kept.
    const command::Settings wanted{.settings = change->applied_to(state->state.settings)};
    const auto reply = send_control_command(*pipe, wanted);
    if (!reply) return fail(reply.error());
    if (reply->error) return fail("the host did not change them: {}", *reply->error);
    const auto& kept = reply->state.settings;
    // Judged by what the host kept, so the note also appears when covering was already on and
    // another setting was changed. The setting stays on; the note says that it has no effect on
    // this PC.
    if (const auto exclusion = platform::capture_exclusion(); kept.cover_screens && !exclusion.supported) {
        out << "(This PC cannot leave a window out of the picture: " << exclusion.why_not
            << ", so the screens are not covered.)\n";
    }
    out << privacy_lines(kept);
    return {};
}

}  // namespace corvane::host
