// What `forget` and `privacy` read from their words, and the lines `privacy` shows.
#include <gtest/gtest.h>

#include "program/device_word.hpp"
#include "program/privacy_request.hpp"

namespace corvane::host {
namespace {

using WordList = std::vector<std::string>;

TEST(CommandWordsPrivacyRequest, ReadsTheAskedChangesAndNothingElse) {
    struct Case {
        WordList words;
        // A field left out means that the setting was not asked for, which is different from
        // asking for off or 0.
        PrivacyChange change;
    };
    // A repeated option counts the first time only: after 7, the second value x is not even
    // refused. A leading plus sign is accepted, and both ends of the range, 0 and 1440, are valid.
    const Case cases[] = {
        {{}, {}},
        {{"--state", "/x"}, {}},
        {{"--cover-screens", "on"}, {.cover_screens = true}},
        {{"--lock-when-ended", "off", "--cover-screens", "off"}, {.cover_screens = false, .lock_when_ended = false}},
        {{"--idle-minutes", "+5"}, {.idle_minutes = 5}},
        {{"--idle-minutes", "0"}, {.idle_minutes = 0}},
        {{"--idle-minutes", "1440"}, {.idle_minutes = 1440}},
        {{"--idle-minutes", "7", "--idle-minutes", "x"}, {.idle_minutes = 7}},
        {{"--cover-screens", "on", "--idle-minutes"}, {.cover_screens = true}},  // the last word: absent
    };
    for (const auto& c : cases) {
        const auto change = read_privacy_change(c.words);
        ASSERT_TRUE(change) << change.error().chain_text();
        EXPECT_EQ(*change, c.change) << c.words.size();
    }
    EXPECT_FALSE(read_privacy_change(WordList{"--idle-minutes"})->any());
    // Zero is a real request, so any() has to go by whether a field is set and not by its value.
    EXPECT_TRUE(read_privacy_change(WordList{"--idle-minutes", "0"})->any());
}

TEST(CommandWordsPrivacyRequest, RefusesValuesThatAreNotSettings) {
    // Two different checks refuse large numbers. 4294967295 still fits in 32 bits, so it is read
    // and then fails the limit of 1440; 4294967296 does not fit and fails while being read. Spaces
    // are not trimmed, and on and off must be in lower case.
    const std::pair<WordList, std::string> cases[] = {
        {{"--idle-minutes", "1441"}, "--idle-minutes is at most 1440 (a day)"},
        {{"--idle-minutes", "4294967295"}, "--idle-minutes is at most 1440 (a day)"},
        {{"--idle-minutes", "4294967296"}, "--idle-minutes is a number of minutes (0: never), not 4294967296: the number is too large"},
        {{"--idle-minutes", "+"}, "--idle-minutes is a number of minutes (0: never), not +: the text holds something other than digits"},
        {{"--idle-minutes", "-"}, "--idle-minutes is a number of minutes (0: never), not -: the text holds something other than digits"},
        {{"--idle-minutes", " 5"}, "--idle-minutes is a number of minutes (0: never), not  5: the text holds something other than digits"},
        {{"--idle-minutes", ""}, "--idle-minutes is a number of minutes (0: never), not : the text is empty"},
        {{"--cover-screens", "ON"}, "--cover-screens is on or off, not ON"},
        {{"--lock-when-ended", ""}, "--lock-when-ended is on or off, not "},
    };
    for (const auto& [words, message] : cases) {
        const auto change = read_privacy_change(words);
        ASSERT_FALSE(change) << message;
        // The whole text is compared, so a change to the wording of a refusal has to be made here
        // too.
        EXPECT_EQ(change.error().chain_text(), message);
    }
}

TEST(CommandWordsPrivacyRequest, AnUnaskedSettingStaysAsTheHostShowedIt) {
    const Settings shown{.cover_screens = true, .lock_when_ended = false, .idle_minutes = 30};
    EXPECT_EQ(PrivacyChange{}.applied_to(shown), shown);
    // Only the two fields that are set replace the shown values: the lock goes from off to on and
    // the idle time from 30 to 0, while the cover setting stays on.
    EXPECT_EQ((PrivacyChange{.lock_when_ended = true, .idle_minutes = 0}.applied_to(shown)),
              (Settings{.cover_screens = true, .lock_when_ended = true, .idle_minutes = 0}));
}

TEST(CommandWordsPrivacyRequest, ThreeLinesWithTheirLabelsAligned) {
    // An idle time of 0 is written as never, since it means that no session is ended for being
    // idle; other values appear as plain minutes.
    EXPECT_EQ(privacy_lines({.cover_screens = true, .lock_when_ended = false, .idle_minutes = 0}),
              "Cover the screens while a client is connected: on\n"
              "Lock this PC when a session ends:            off\n"
              "End a session after idle minutes:            never\n");
    EXPECT_EQ(privacy_lines({.cover_screens = false, .lock_when_ended = true, .idle_minutes = 1440}),
              "Cover the screens while a client is connected: off\n"
              "Lock this PC when a session ends:            on\n"
              "End a session after idle minutes:            1440\n");
}

TEST(CommandWordsPrivacyRequest, TheServicesHostIsAskedOnlyWithoutAStateFolder) {
    struct Case {
        WordList words;
        bool local_system;
        bool installed;
        bool service_host;
    };
    // Either flag alone is enough to choose the service's host, but a state folder given in the
    // words overrules both.
    const Case cases[] = {
        {{}, false, false, false},
        {{}, true, false, true},
        {{}, false, true, true},
        {{"--state", "/s"}, true, true, false},
        {{"--state"}, false, true, true},  // "--state" as the last word names no folder
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asks_service_host(c.words, c.local_system, c.installed), c.service_host)
            << c.words.size() << c.local_system << c.installed;
    }
}

TEST(CommandWordsForgetWord, TheFirstWordNotAnOptionBesideTheStateFolder) {
    // The word after --state is its value and is passed over, so Laptop is skipped there and
    // Tablet is found. A lone dash counts as a word and not as an option. With several candidates
    // the first wins, and with none the result is empty.
    const std::pair<WordList, std::optional<std::string>> cases[] = {
        {{"Laptop"}, "Laptop"},
        {{"--state", "/s", "Laptop"}, "Laptop"},
        {{"--state", "Laptop", "Tablet"}, "Tablet"},
        {{"--x", "-", "Laptop"}, "-"},
        {{"", "Laptop"}, ""},
        {{"--state", "/s"}, std::nullopt},
        {{"--state"}, std::nullopt},
        {{"--background", "--log-file"}, std::nullopt},
        {{"A", "B"}, "A"},
    };
    for (const auto& [words, word] : cases) EXPECT_EQ(forget_device_word(words), word) << words.size();
}

}  // namespace
}  // namespace corvane::host
