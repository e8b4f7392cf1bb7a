/*
 * Reads the tray's command line: it parts the tray's own words from those meant for the client
 * window, chooses the mode and finds the control pipe's name. Split first, as the other functions
 * expect only the tray's own words. The pipe's name comes from an option, the installed service or
 * the identity in the host's state folder, in that order, and is checked in a separate step.
 */
#include "tray_options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/base/text.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/host/control_client.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/system.hpp"
#include "corvane/platform/services.hpp"

namespace corvane::tray {

namespace {

constexpr std::string_view kPipePrefix = "CorvaneHost";
// The length of the prefix itself, so the bare prefix is a valid name.
constexpr std::size_t kShortestPipeName = 11;

}  // namespace

TrayWords split_tray_words(Words words) {
    // Only the first "--" divides and it lands in neither part; a later one stays among the
    // window's words.
    const auto end = std::ranges::find(words, std::string_view("--"));
    TrayWords split;
    split.own.assign(words.begin(), end);
    if (end != words.end()) split.window_args.assign(std::next(end), words.end());
    return split;
}

Result<TrayMode> tray_mode(Words own) {
    // The first option found in this order decides and the rest go unread: with --forget present,
    // a malformed --cover-screens is not reported.
    if (auto device = option_value(own, "--forget")) return TrayMode(mode::Forget{std::move(*device)});
    auto cover = on_off_option(own, "--cover-screens");
    if (!cover) return std::unexpected(std::move(cover.error()));
    // The outer optional tells whether the option was given, the inner value whether it says on or
    // off, so "off" also selects this mode.
    if (*cover) return TrayMode(mode::Privacy{privacy::CoverScreens{**cover}});
    auto lock = on_off_option(own, "--lock-when-ended");
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (*lock) return TrayMode(mode::Privacy{privacy::LockWhenEnded{**lock}});
    if (auto minutes = option_value(own, "--idle-minutes")) {
        const auto number = parse_unsigned<std::uint32_t>(*minutes);
        if (!number) return fail(parse_error_with_message("--idle-minutes is a number of minutes", number.error()));
        // Any number that fits 32 bits is taken, not only those the menu offers.
        return TrayMode(mode::Privacy{privacy::IdleMinutes{*number}});
    }
    if (has_flag(own, "--pairing")) {
        // Any other value of --from, or none, counts as the tray asking.
        const bool for_window = option_value(own, "--from") == "window";
        return TrayMode(mode::Pairing{for_window ? host::Asker::Window : host::Asker::Tray});
    }
    return TrayMode(mode::Icon{});
}

host::command::BeginPairing begin_pairing_for(const TrayMode& mode) {
    const auto* pairing = std::get_if<mode::Pairing>(&mode);
    return host::command::BeginPairing{.by = pairing ? pairing->opener : host::Asker::Tray};
}

Status check_pipe_name(std::string_view name) {
    // "CorvaneHost-4f2a" passes, while "CorvaneHost_4" fails on its underscore. Plain ranges keep
    // the test to ASCII whatever the locale.
    const bool allowed = name.size() >= kShortestPipeName && name.starts_with(kPipePrefix) &&
                         std::ranges::all_of(name, [](char c) {
                             return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                         });
    if (allowed) return {};
    return fail("--pipe takes the name a host gave its tray, not {}", debug_quote(name));
}

PipeLookup system_pipe_lookup() {
    // Handed over as functions so that tray_pipe_name runs only the lookups it gets to, and its
    // logic can be used with others.
    return PipeLookup{
        .service_host = [] { return host::runs_as_local_system() || platform::service_installed(); },
        .host_state_dir = [](Words words) { return host::host_state_dir(words); },
        .find_identity = [](const host::StateDir& folder) { return host::find_identity(folder); },
    };
}

Result<std::string> tray_pipe_name(Words own, const PipeLookup& lookup) {
    // Returned as given; the caller has to pass it through check_pipe_name.
    if (auto pipe = option_value(own, "--pipe")) return std::move(*pipe);
    const bool state_given = option_value(own, "--state").has_value();
    // Naming a state folder asks for that folder's host, so it skips the service even where one is
    // installed.
    if (!state_given && lookup.service_host()) return std::string(host::kServicePipeName);
    auto folder = lookup.host_state_dir(own);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto identity = lookup.find_identity(*folder);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // A search that worked but found no identity is told apart from a failed one, and reported as
    // a host that is not running.
    if (!*identity) {
        return fail(Error(fmt::format("{} holds no host's identity", folder->path.string())).context(std::string(host::kHostNotRunning)));
    }
    return host::pipe_name(false, (*identity)->device_id().text());
}

}  // namespace corvane::tray
