/*
 * Checks how a batch of answers from the host is folded into the tray's state and which effects
 * come out of it. The helpers build snapshots and wrap them as answers, each paired with the
 * command it answers; the Tray fixture folds them and exposes the state and the commands queued in
 * return. A test usually folds several batches in a row, because the outcome depends on what
 * earlier ones left behind: the last snapshot, the notes, and the requests already alerted or
 * dismissed. Icon choice, tooltips, shown names and the restart check are plain functions and are
 * called directly.
 */
#include "tray_answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::tray {
namespace {

host::Snapshot connected() {
    host::Snapshot snapshot;
    snapshot.host_name = "desk";
    snapshot.service_connected = true;
    return snapshot;
}

// The tray identifies a request by device and code joined with a colon, so device d1 with code
// 111111 is "d1:111111" in alerted_request and dismissed_request.
host::Snapshot with_request(std::string device, std::string code, std::string name = "Phone") {
    auto snapshot = connected();
    snapshot.request = host::Request{.device_id = std::move(device), .name = std::move(name), .code = std::move(code)};
    return snapshot;
}

// The host did reply. An error here is a refusal, and it arrives together with a snapshot; whether
// that snapshot is used depends on the command that was asked.
TrayAnswer reply_to(host::Command asked, host::Snapshot state, std::optional<std::string> error = std::nullopt) {
    return TrayAnswer{std::move(asked), host::Reply{std::move(error), std::move(state)}};
}

// No reply came: the answer holds a text in place of one, so there is no snapshot to take.
TrayAnswer failure_of(host::Command asked, std::string text) { return TrayAnswer{std::move(asked), std::move(text)}; }

// A state with its ask channel; `sent` sees the commands the fold queues.
struct Tray {
    // The state gets the sending end of the asks and the fixture keeps the receiving end, so
    // queued commands can be read back. The sending end of the answers is dropped when the
    // constructor returns, as tests pass their batches straight to fold.
    explicit Tray(TrayMode mode = mode::Icon{}) {
        auto [asks, asks_received] = thread_channel<host::Command>();
        auto [answers_sent, answers] = thread_channel<TrayAnswer>();
        sent.emplace(std::move(asks_received));
        state.emplace(TrayState{.asks = std::move(asks), .answers = std::move(answers), .pipe_name = "CorvaneHost-0123", .mode = mode});
    }

    // By default the pairing pane is neither visible nor minimised, which is the case where a new
    // request has to open it.
    std::vector<TrayEffect> fold(std::vector<TrayAnswer> answers, bool pairing_visible = false, bool pairing_minimised = false) {
        return fold_answers(*state, std::move(answers), pairing_visible, pairing_minimised);
    }

    // Does not wait: an empty result means that the fold has queued nothing more.
    std::optional<host::Command> next_sent() { return sent->try_recv(); }

    // Both are optional because they can only be filled in the constructor's body, once the
    // channels exist.
    std::optional<ThreadReceiver<host::Command>> sent;
    std::optional<TrayState> state;
};

// The regular poll. Its answers are treated differently from those to a person's command: a failed
// poll leaves no error note.
const host::Command kState = host::command::State{};

// The cases fix an order of precedence: a pending request comes before a session, and a session
// before the plain connection. Without a snapshot, or without the service, the icon is off.
TEST(TrayAnswers, TheIconAndTooltipFollowTheHostsState) {
    auto session = connected();
    session.session = host::SessionInfo{.client_name = "Laptop"};
    auto both = with_request("d1", "123456");
    both.session = host::SessionInfo{.client_name = "Laptop"};
    auto offline = connected();
    offline.service_connected = false;
    struct Case {
        const char* what;
        std::optional<host::Snapshot> snapshot;
        IconChoice choice;
    } const cases[] = {
        {"no answer", std::nullopt, {TrayIconKind::Off, "Corvane Host: not running"}},
        {"not connected", offline, {TrayIconKind::Off, "Corvane Host: not connected to the service"}},
        {"connected", connected(), {TrayIconKind::Idle, "Corvane Host: connected to the service"}},
        {"a session", session, {TrayIconKind::Session, "Corvane Host: Laptop is connected"}},
        {"a request", with_request("d1", "123456"), {TrayIconKind::Asking, "Corvane Host: Phone asks to pair"}},
        {"a request wins over a session", both, {TrayIconKind::Asking, "Corvane Host: Phone asks to pair"}},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_icon(c.snapshot), c.choice) << c.what;
}

TEST(TrayAnswers, TooltipsAreCutAfter127Units) {
    EXPECT_EQ(tooltip_units(std::string(127, 'a')).size(), 127u);
    EXPECT_EQ(tooltip_units(std::string(300, 'a')), std::u16string(127, u'a'));
    // Characters outside the basic plane take two units each.
    std::string astral;
    // 70 characters of two units each make 140 units, 13 more than fit.
    for (int i = 0; i < 70; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600
    const auto units = tooltip_units(astral);
    ASSERT_EQ(units.size(), 127u);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give the first
    // half, and its lower ten, 0x200, added to 0xDC00 give the second.
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    EXPECT_EQ(units[126], 0xD83D);  // the 64th character's first half: the cut falls inside it
}

// Two answers in one batch give a single refresh, with the later snapshot in force, and then one
// fit for each pane. Other tests count on this frame of three effects: a size of 3 tells them that
// nothing was added. An empty batch gives no effects at all.
TEST(TrayAnswers, ABatchFoldsInOrderAndEndsWithOneRefreshAndTheFits) {
    Tray tray;
    auto first = connected();
    auto second = connected();
    second.session = host::SessionInfo{.client_name = "Laptop"};
    const auto effects = tray.fold({reply_to(kState, first), reply_to(kState, second)});
    EXPECT_EQ(effects, (std::vector<TrayEffect>{effect::RefreshIcon{}, effect::FitPane{PaneKind::StatusWindow},
                                                effect::FitPane{PaneKind::PairingPane}}));
    EXPECT_EQ(tray.state->snapshot, second);
    EXPECT_TRUE(tray.state->have_answer);
    EXPECT_TRUE(tray.fold({}).empty());
}

TEST(TrayAnswers, FailedOrRefusedPollsRemoveTheSnapshotWithoutANote) {
    Tray tray;
    tray.fold({reply_to(kState, connected())});
    tray.fold({failure_of(kState, "the Corvane host is not running: No such file or directory")});
    EXPECT_FALSE(tray.state->snapshot);
    EXPECT_FALSE(tray.state->error_note);

    tray.fold({reply_to(kState, connected())});
    // This refusal comes with a snapshot, which must not be kept: whoever may not see the host is
    // not shown its state either.
    tray.fold({reply_to(kState, connected(), "you may not see this host")});
    EXPECT_FALSE(tray.state->snapshot);
    EXPECT_FALSE(tray.state->error_note);
}

// Why no host answers (the service's note of its host's end) is kept while none answers.
TEST(TrayAnswers, WhyNoHostAnswersIsKeptUntilOneDoes) {
    Tray tray;
    auto failed = failure_of(kState, "the Corvane host is not running: Connection refused");
    failed.why_no_host = "--fps takes a number (exit code 1)";
    tray.fold({failed});
    EXPECT_EQ(tray.state->why_no_host, "--fps takes a number (exit code 1)");
    // A failure without a reason clears the earlier one, so the reason is that of the latest
    // answer and does not pile up.
    tray.fold({failure_of(kState, "the Corvane host is not running: Connection refused")});
    EXPECT_FALSE(tray.state->why_no_host) << "the service no longer knows";
    tray.fold({failed});
    tray.fold({reply_to(kState, connected())});
    EXPECT_FALSE(tray.state->why_no_host);
}

// A host that holds its pipe and does not answer is silent since the earliest moment a question
// of the row names (its own mark of when it last could answer, else when it was asked), whose
// host it is going with it; an answer, or a host that is gone, ends the silence.
TEST(TrayAnswers, ASilentHostIsSilentSinceItsFirstUnansweredQuestion) {
    using std::chrono::system_clock;
    const auto first = system_clock::time_point(std::chrono::seconds(1797446412));
    // Makes a failed poll that names the moment since which the host has been silent, and whether
    // it is the service's host.
    const auto unanswered = [](system_clock::time_point at, bool service_host = false) {
        auto answer = failure_of(kState, "the Corvane host did not answer: it may be stopped or hung: nothing came within 500 ms");
        answer.unanswered_since = at;
        answer.silent_service_host = service_host;
        return answer;
    };
    Tray tray;
    tray.fold({unanswered(first)});
    // Later moments do not move the start of the silence. Starting at +0, the answers at +2 and +4
    // seconds leave it at +0.
    tray.fold({unanswered(first + std::chrono::seconds(2)), unanswered(first + std::chrono::seconds(4))});
    EXPECT_EQ(tray.state->silent_since, first);
    EXPECT_FALSE(tray.state->silent_service_host);
    // The host's own mark names a moment before the tray's first question.
    tray.fold({unanswered(first - std::chrono::seconds(3), true)});
    EXPECT_EQ(tray.state->silent_since, first - std::chrono::seconds(3));
    EXPECT_TRUE(tray.state->silent_service_host);
    EXPECT_EQ(choose_icon(std::nullopt, std::nullopt, "18:40:12"),
              (IconChoice{TrayIconKind::Off, "Corvane Host: has not answered since 18:40:12"}));
    tray.fold({reply_to(kState, connected())});
    EXPECT_FALSE(tray.state->silent_since);
    EXPECT_FALSE(tray.state->silent_service_host);
    // The new silence starts at +8 seconds, although earlier moments were seen before. The answer
    // in between has to have cleared them, or the minimum would still be in force.
    tray.fold({unanswered(first + std::chrono::seconds(8))});
    EXPECT_EQ(tray.state->silent_since, first + std::chrono::seconds(8));
    tray.fold({failure_of(kState, "the Corvane host is not running: Connection refused")});
    EXPECT_FALSE(tray.state->silent_since) << "a host that is gone is no longer silent";
}

// The two kinds of error are worded differently: the text of a failure gets a full stop, while the
// host's own words are kept as they are. A refused command still brings its snapshot into the
// state, unlike a refused poll, and a command that succeeds clears the note.
TEST(TrayAnswers, CommandsSetOrClearTheErrorNote) {
    Tray tray;
    tray.fold({failure_of(host::command::Disconnect{}, "the Corvane host is not running")});
    EXPECT_EQ(tray.state->error_note, "the Corvane host is not running.");
    tray.fold({reply_to(host::command::Disconnect{}, connected(), "nobody is connected")});
    EXPECT_EQ(tray.state->error_note, "nobody is connected");
    EXPECT_TRUE(tray.state->snapshot);
    tray.fold({reply_to(host::command::Disconnect{}, connected())});
    EXPECT_FALSE(tray.state->error_note);
}

// What a host failed to do goes with that host: once another process answers on the pipe (the
// host started again, its folder mended), the note of the one before is gone.
TEST(TrayAnswers, ANoteOfWhatAHostFailedGoesWhenAnotherHostReplies) {
    // Adds the process id of the host that replied, which is how the tray tells one host from the
    // next.
    const auto from = [](std::uint32_t host, host::Command asked, std::optional<std::string> error = std::nullopt) {
        auto answer = reply_to(std::move(asked), connected(), std::move(error));
        answer.host_process = host;
        return answer;
    };
    Tray tray;
    tray.fold({from(100, kState)});
    tray.fold({from(100, host::command::Forget{"d1"}, "could not save the paired devices: Permission denied")});
    // Neither a good poll nor a refused one clears the note while process 100 is still the one
    // replying. A poll every few moments would otherwise wipe it before anyone could read it.
    tray.fold({from(100, kState), from(100, kState, "this needs an administrator")});
    EXPECT_EQ(tray.state->error_note, "could not save the paired devices: Permission denied") << "the same host answers";
    tray.fold({failure_of(kState, "the Corvane host is not running: No such file or directory")});
    EXPECT_TRUE(tray.state->error_note) << "no host answers: nothing tells that it was started again";

    tray.fold({from(200, kState)});
    EXPECT_FALSE(tray.state->error_note);
    // This note was made while no host replied, so it belongs to that state and goes with the
    // first host that answers.
    tray.fold({failure_of(host::command::Disconnect{}, "the Corvane host is not running")});
    tray.fold({from(300, kState)});
    EXPECT_FALSE(tray.state->error_note) << "a host answers where none did";
}

TEST(TrayAnswers, ANewlyPairedDeviceLeavesANote) {
    Tray tray;
    auto before = connected();
    before.paired = {host::Device{.device_id = "a", .name = "Old"}};
    auto after = before;
    after.paired.push_back(host::Device{.device_id = "b", .name = "New phone"});
    after.paired.push_back(host::Device{.device_id = "c", .name = "Tablet"});
    tray.fold({reply_to(kState, after)});
    EXPECT_FALSE(tray.state->paired_note) << "the first snapshot has nothing to compare with";
    // Goes back to the list with one device, so that the next fold sees b and c appear together.
    // The note names the first of them in list order.
    tray.fold({reply_to(kState, before)});
    tray.fold({reply_to(kState, after)});
    EXPECT_EQ(tray.state->paired_note, "Paired with New phone.");
}

TEST(TrayAnswers, APendingRequestOpensThePairingPaneUnlessDismissedOrShowing) {
    Tray tray;
    // A request puts ShowPane between the refresh and the two fits, which makes four effects. The
    // checks below for a size of 3 therefore mean that the pane was not opened.
    auto effects = tray.fold({reply_to(kState, with_request("d1", "111111"))});
    EXPECT_EQ(effects.at(1), TrayEffect(effect::ShowPane{PaneKind::PairingPane, false}));
    // Remembers that the tray opened the pane by itself, which later allows it to hide the pane
    // again.
    EXPECT_TRUE(tray.state->pairing_pane_auto);

    effects = tray.fold({reply_to(kState, with_request("d1", "111111"))}, true);
    EXPECT_EQ(effects.size(), 3u) << "the pane shows already";

    tray.state->dismissed_request = "d1:111111";
    effects = tray.fold({reply_to(kState, with_request("d1", "111111"))});
    EXPECT_EQ(effects.size(), 3u) << "the request the user dismissed does not reopen the pane";
    // The device is the same, but the new code gives the key "d1:222222", which no longer matches
    // the dismissed one.
    effects = tray.fold({reply_to(kState, with_request("d1", "222222"))});
    EXPECT_EQ(effects.at(1), TrayEffect(effect::ShowPane{PaneKind::PairingPane, false})) << "a new code is a new request";
}

// The pane counts as visible and minimised here. It is brought back if the key "d1:111111" equals
// neither the alerted nor the dismissed request. In the second case the code is the same and the
// device differs, so comparing codes alone would miss it.
TEST(TrayAnswers, ARequestNobodyHasSeenBringsItsMinimisedPaneBack) {
    struct Case {
        const char* what;
        TrayMode mode;
        std::optional<std::string> alerted;
        std::optional<std::string> dismissed;
        bool shown;
    } const cases[] = {
        {"a new request", mode::Icon{}, std::nullopt, std::nullopt, true},
        {"another device's request", mode::Icon{}, "d0:111111", std::nullopt, true},
        {"in the administrator's pairing window", mode::Pairing{}, std::nullopt, std::nullopt, true},
        {"the request already seen: the person minimised it", mode::Icon{}, "d1:111111", std::nullopt, false},
        {"the request the person dismissed", mode::Icon{}, std::nullopt, "d1:111111", false},
    };
    for (const auto& c : cases) {
        Tray tray(c.mode);
        tray.state->alerted_request = c.alerted;
        tray.state->dismissed_request = c.dismissed;
        const auto effects = tray.fold({reply_to(kState, with_request("d1", "111111"))}, true, true);
        // Searched for in the whole list, since the test is about whether the pane is shown and
        // not about the effect's place.
        const bool shown = std::ranges::find(effects, TrayEffect(effect::ShowPane{PaneKind::PairingPane, false})) != effects.end();
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

TEST(TrayAnswers, NamesComeIntoTheNotesAndTooltipsWrittenOutAndBounded) {
    Tray tray;
    auto before = connected();
    auto after = before;
    after.paired.push_back(host::Device{.device_id = "b", .name = std::string(10000, 'n')});
    tray.fold({reply_to(kState, before)});
    tray.fold({reply_to(kState, after)});
    ASSERT_TRUE(tray.state->paired_note);
    // A long name is cut to 79 characters and an ellipsis, 80 in all; the last full stop belongs
    // to the sentence. Names come from other devices, so their length has to be bounded before
    // they reach a note or a tooltip.
    EXPECT_EQ(*tray.state->paired_note, "Paired with " + std::string(79, 'n') + "\u2026.");
    // Control characters are written out as escapes, so a name cannot break a line of the tray's
    // text.
    EXPECT_EQ(shown_name("Ph\none\x1b"), "Ph\\none\\x1b");
    EXPECT_EQ(choose_icon(with_request("d1", "1", "Ph\none")).tooltip, "Corvane Host: Ph\\none asks to pair");
}

TEST(TrayAnswers, TheAutomaticPairingPaneHidesWhenTheRequestGoesAndNothingElseShows) {
    struct Case {
        const char* what;
        std::optional<std::string> error_note;
        std::optional<std::string> link;
        bool hides;
    } const cases[] = {
        {"nothing left to show", std::nullopt, std::nullopt, true},
        {"a note stays", "it failed.", std::nullopt, false},
        {"an open pairing link stays", std::nullopt, "corvane://pair/abc", false},
    };
    for (const auto& c : cases) {
        Tray tray;
        // Opens the pane automatically first, because hiding depends on the flag this fold sets.
        tray.fold({reply_to(kState, with_request("d1", "111111"))});
        tray.state->alerted_request = "d1:111111";
        tray.state->dismissed_request = "d1:111111";
        tray.state->error_note = c.error_note;
        // The request is gone from the next snapshot. The pane then hides if there is neither an
        // error note nor an open link, as either would vanish with it.
        auto gone = connected();
        gone.pairing_link = c.link;
        const auto effects = tray.fold({reply_to(kState, gone)}, true);
        const bool hid = std::ranges::find(effects, TrayEffect(effect::HidePane{PaneKind::PairingPane})) != effects.end();
        EXPECT_EQ(hid, c.hides) << c.what;
        // The flag stays set while something still shows, and is reset once the pane has hidden.
        EXPECT_EQ(tray.state->pairing_pane_auto, !c.hides) << c.what;
        // Both marks are cleared in all three cases, so the same device and code would count as a
        // new request if they came again.
        EXPECT_FALSE(tray.state->alerted_request) << c.what;
        EXPECT_FALSE(tray.state->dismissed_request) << c.what;
    }
}

// The window is started with this tray's own pipe name, so that it talks to the same host. The
// refusal comes with an empty snapshot, which must not replace the good one; a refused Disconnect,
// by contrast, does update the state.
TEST(TrayAnswers, AFailedShowPairingFallsBackToTheAdministratorsWindowAndKeepsTheSnapshot) {
    Tray tray;
    tray.fold({reply_to(kState, connected())});
    const auto effects = tray.fold({reply_to(host::command::ShowPairing{}, host::Snapshot{}, "this host is not the service's")});
    EXPECT_EQ(effects.front(), TrayEffect(effect::StartAdminWindow{{"tray", "--pairing", "--pipe", "CorvaneHost-0123"}}));
    EXPECT_EQ(tray.state->snapshot, connected());
}

TEST(TrayAnswers, QuittingClosesTheTrayOnTheAnswerToAnyCommand) {
    Tray tray;
    tray.state->quitting = true;
    auto effects = tray.fold({reply_to(kState, connected())});
    EXPECT_EQ(std::ranges::count(effects, TrayEffect(effect::CloseTray{})), 0) << "a poll is no answer to the quit";
    // Even a failure closes the tray: a host that is not there cannot confirm, and waiting for it
    // would keep the tray open.
    effects = tray.fold({failure_of(host::command::Quit{}, "the Corvane host is not running")});
    EXPECT_EQ(effects.front(), TrayEffect(effect::CloseTray{}));
}

TEST(TrayAnswers, TheForgetTrayShowsWhatFailedAndEnds) {
    struct Case {
        const char* what;
        TrayAnswer answer;
        std::vector<TrayEffect> first;
    } const cases[] = {
        {"done", reply_to(host::command::Forget{"X"}, connected()), {effect::CloseTray{}}},
        {"refused", reply_to(host::command::Forget{"X"}, connected(), "no such device"),
         {effect::ShowMessage{"The device was not removed: no such device."}, effect::CloseTray{}}},
        {"no host", failure_of(host::command::Forget{"X"}, "the Corvane host is not running"),
         {effect::ShowMessage{"The device was not removed: the Corvane host is not running."}, effect::CloseTray{}}},
    };
    for (const auto& c : cases) {
        Tray tray(mode::Forget{"X"});
        auto effects = tray.fold({c.answer});
        // Cuts the list to the effects under test, so whatever follows them does not matter. The
        // message must come before the closing, or the tray would be gone before it could show it.
        effects.resize(c.first.size());
        EXPECT_EQ(effects, c.first) << c.what;
    }
}

// The settings are sent as a whole, so the tray first needs the host's current ones. It changes
// its one field, idle_minutes from 5 to 30, and returns the other two as it found them; sending
// without reading first would reset them.
TEST(TrayAnswers, ThePrivacyTrayChangesItsOneChoiceInTheHostsCurrentSettings) {
    Tray tray(mode::Privacy{privacy::IdleMinutes{30}});
    auto current = connected();
    current.settings = host::Settings{.cover_screens = true, .lock_when_ended = true, .idle_minutes = 5};
    // No icon refresh in this mode, which leaves the two fits of the panes.
    EXPECT_TRUE(tray.fold({reply_to(kState, current)}).size() == 2) << "only the fits";
    const auto sent = tray.next_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, host::Command(host::command::Settings{{.cover_screens = true, .lock_when_ended = true, .idle_minutes = 30}}));
    EXPECT_TRUE(tray.state->privacy_change_sent);

    // A later poll changes nothing more; the settings' answer ends the tray.
    tray.fold({reply_to(kState, current)});
    // privacy_change_sent keeps each later poll from sending the change again.
    EXPECT_FALSE(tray.next_sent());
    const auto effects = tray.fold({reply_to(*sent, current)});
    EXPECT_EQ(effects.front(), TrayEffect(effect::CloseTray{}));
}

// Without the current settings there is nothing to change the one choice in, so no command is
// queued. The person gets a message with the reason, and the tray closes.
TEST(TrayAnswers, APrivacyTrayThatCannotReadTheSettingsSaysSoAndEnds) {
    Tray tray(mode::Privacy{privacy::CoverScreens{true}});
    const auto effects = tray.fold({failure_of(kState, "the Corvane host is not running")});
    EXPECT_EQ(effects.at(0), TrayEffect(effect::ShowMessage{"The privacy choices were not changed: the Corvane host is not running."}));
    EXPECT_EQ(effects.at(1), TrayEffect(effect::CloseTray{}));
    EXPECT_FALSE(tray.next_sent());
}

// Two things must hold: the file on disk is the one the host runs, and it differs from the tray's
// own. With own 100-1000, host 200-2000 and file 150-1500 the first fails, and restarting would
// lead into a program that is not the host's.
TEST(TrayAnswers, TheTrayRestartsOnlyIntoTheProgramItsHostRuns) {
    auto snapshot = connected();
    snapshot.program = "200-2000";
    struct Case {
        const char* what;
        // Absent for a tray that does not record its program; it then never counts as replaced.
        std::optional<std::string> own;
        std::optional<host::Snapshot> snapshot;
        std::string file_now;
        bool replaced;
    } const cases[] = {
        {"the host runs the new file", "100-1000", snapshot, "200-2000", true},
        {"the file is not yet the host's", "100-1000", snapshot, "150-1500", false},
        {"the same program", "200-2000", snapshot, "200-2000", false},
        {"a tray tied to its host records none", std::nullopt, snapshot, "200-2000", false},
        {"no snapshot", "100-1000", std::nullopt, "200-2000", false},
        {"a host without a fingerprint", "100-1000", connected(), "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(program_replaced(c.own, c.snapshot, c.file_now), c.replaced) << c.what;
}

}  // namespace
}  // namespace corvane::tray
