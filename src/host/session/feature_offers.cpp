/*
 * Decides which of the features a client offers are granted. `accept_offers` turns the host's
 * options, the session and the given facts into a yes or no per word, and `granted_features`
 * applies that to the words that are both in the protocol's list and in the offer.
 */
#include "session/feature_offers.hpp"

#include <algorithm>

#include "corvane/protocol/session_bodies.hpp"
#include "session/host_session.hpp"
#include "session/session_output.hpp"

namespace corvane::host {

std::vector<std::string> granted_features(std::span<const std::string> offered,
                                          const std::function<bool(std::string_view)>& condition) {
    std::vector<std::string> granted;
    // Walking the protocol's list, not the offer, fixes the order of the result; unknown words are
    // ignored and repeating a word in the offer adds nothing.
    for (const std::string_view word : protocol::kFeatureWords) {
        if (std::ranges::find(offered, word) == offered.end()) continue;
        if (condition(word)) granted.emplace_back(word);
    }
    return granted;
}

std::vector<std::string> accept_offers(std::span<const std::string> offered, HostSession& session,
                                       const OfferFacts& facts) {
    const HostOptions& options = *session.options;
    // When false, the `&&` below never reads `session.input`; for any other source the input must
    // already be set.
    const bool desktop = options.source != CaptureSource::TestPattern;
    // Windows are listed and acted on only where the client sees the real desktop and its input
    // reaches it.
    const bool windows = desktop && session.input->mode == InputMode::Inject;
    const bool window_list_offered = std::ranges::find(offered, std::string_view("windowList")) != offered.end();

    // A word without a case here falls through to true, so a new protocol word that depends on
    // something needs its own line.
    const auto condition = [&](std::string_view word) {
        if (word == "region") return desktop;
        if (word == "audio") return options.audio;
        if (word == "mic") return mic_playback_device(options).has_value();
        if (word == "clipboard") return options.clipboard;
        if (word == "gamepad") return facts.gamepad_bus_open;
        if (word == "pen") return facts.pen_device;
        if (word == "virtualDisplay") return session.virtual_display_driver.has_value();
        if (word == "hdr") return any_display_hdr_on(options);
        if (word == "windowList") return windows;
        if (word == "windowPreviews" || word == "windowActions") return windows && window_list_offered;
        if (word == "privacyScreen") return facts.covers_available;
        // "displays", "dataSaver", "hostKeys", "mouse", "frameRate" and "quality".
        return true;
    };
    return granted_features(offered, condition);
}

}  // namespace corvane::host
