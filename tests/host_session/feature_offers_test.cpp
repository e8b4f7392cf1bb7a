// The feature words a host grants out of a client's offer, in the host's order.

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/base/runtime.hpp"
#include "session/feature_offers.hpp"
#include "session_fakes.hpp"

namespace corvane::host {
namespace {

using testing::SessionWorld;
using WordList = std::vector<std::string>;

// Every word of the table but "hdr", whose answer on a real display depends on this machine.
const WordList kAllButHdr = {"displays",  "dataSaver", "region",         "audio",     "mic",        "hostKeys",
                          "mouse",     "clipboard", "gamepad",        "pen",       "virtualDisplay",
                          "frameRate", "quality",   "windowList",     "windowPreviews", "windowActions",
                          "privacyScreen"};

// Works on its own copy and keeps the order of the words left, so the result can stand as an
// expected grant.
WordList without(WordList words, const WordList& gone) {
    std::erase_if(words, [&](const std::string& w) { return std::ranges::find(gone, w) != gone.end(); });
    return words;
}

TEST(FeatureOffersAccept, GrantsTheOfferedWordsWhoseConditionsHoldInTheHostsOrder) {
    // The members after `granted` have defaults, and rows fill them by position. A row that
    // changes a late member has to spell out those before it, so keep the order when adding one.
    struct Case {
        const char* what;
        WordList offered;
        WordList granted;
        InputMode input = InputMode::Inject;
        CaptureSource source = CaptureSource::Display;
        bool audio = true, mic = true, clipboard = true, driver = true;
        OfferFacts facts{.gamepad_bus_open = true, .pen_device = true, .covers_available = true};
    };
    // Offered back to front with "hdr" at the very end, so a grant that followed the client's
    // order would fail. The expected list has "hdr" between "frameRate" and "quality".
    WordList reversed(kAllButHdr.rbegin(), kAllButHdr.rend());
    reversed.push_back("hdr");
    const Case cases[] = {
        {"everything offered and available", kAllButHdr, kAllButHdr},
        {"the test pattern, offered in reverse order",
         reversed,
         {"displays", "dataSaver", "audio", "mic", "hostKeys", "mouse", "clipboard", "gamepad", "pen", "frameRate",
          "hdr", "quality", "privacyScreen"},
         InputMode::Inject,
         CaptureSource::TestPattern},
        {"window previews and actions without the window list", {"windowActions", "windowPreviews"}, {}},
        {"the three window words", {"windowActions", "windowPreviews", "windowList"},
         {"windowList", "windowPreviews", "windowActions"}},
        {"window words while input is only logged",
         {"windowList", "windowPreviews", "windowActions", "mouse"},
         {"mouse"},
         InputMode::DryRun},
        {"other cases and repeats", {"Clipboard", "AUDIO", "displays", "displays", "fancy", ""}, {"displays"}},
        {"--no-audio, --no-mic, --no-clipboard", kAllButHdr, without(kAllButHdr, {"audio", "mic", "clipboard"}),
         InputMode::Inject, CaptureSource::Display, false, false, false},
        {"no driver, no pads, no pen, no covers", kAllButHdr,
         without(kAllButHdr, {"virtualDisplay", "gamepad", "pen", "privacyScreen"}), InputMode::Inject,
         CaptureSource::Display, true, true, true, false, OfferFacts{}},
        {"nothing offered", {}, {}},
    };
    Runtime runtime({.name = "test-offers", .workers = 1});
    for (const auto& c : cases) {
        // A new world for each row, so no option or driver carries over to the next.
        SessionWorld world(c.input);
        world.options.source = c.source;
        world.options.audio = c.audio;
        world.options.mic = c.mic;
        // Set in every row, also where the microphone is off, so that the `mic` switch alone makes
        // the difference.
        world.options.mic_device = "CABLE Input";
        world.options.clipboard = c.clipboard;
        // The driver stays unset in the row without one, and "virtualDisplay" is then expected to
        // be missing.
        if (c.driver) world.driver = VirtualDisplayDriver{.instance_id = "ROOT\\DISPLAY\\0000", .folder = "vdd"};
        NewHostSession made = world.record(runtime);
        EXPECT_EQ(accept_offers(c.offered, *made.session, c.facts), c.granted) << c.what;
    }
}

TEST(FeatureOffersAccept, AsksOnlyForTheConditionsOfWordsOffered) {
    WordList asked;
    const WordList offered = {"hdr", "mic", "displays"};
    // The condition is a callback here, so the test sees which words are asked about and in what
    // order, without a session.
    const auto granted = granted_features(offered, [&](std::string_view word) {
        asked.emplace_back(word);
        return word != "mic";
    });
    // The offer was hdr, mic, displays, so this order is the host's own. No word outside the offer
    // was asked about.
    EXPECT_EQ(asked, (WordList{"displays", "mic", "hdr"}));
    // "mic" was asked about and refused, and its refusal does not stop the words after it.
    EXPECT_EQ(granted, (WordList{"displays", "hdr"}));
}

}  // namespace
}  // namespace corvane::host
