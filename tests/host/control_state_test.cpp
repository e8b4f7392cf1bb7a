/*
 * Checks how the control state puts together the snapshot a caller reads. The fixture feeds it
 * from two sides: fakes that the state asks, such as the link, session, privacy and clock, and
 * facts pushed in by calls such as set_pending_request. The flag given to build_snapshot says
 * whether the caller may manage the host, and decides if the pairing link, request and log are
 * shown. Building a snapshot can also change the state, as an expired request and a link whose
 * window has closed are dropped for good, so the order of snapshots and clock steps matters.
 */
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "control/control_state.hpp"
#include "host/control_fakes.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

class ControlStateTest : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeLink> link = std::make_shared<test::FakeLink>();
    // Empty until a test fills it in. The state asks for it through a lambda, so a session
    // assigned after construction is still seen.
    std::shared_ptr<test::FakeSession> session;
    std::shared_ptr<test::FakePrivacy> privacy = std::make_shared<test::FakePrivacy>();
    test::ManualClock clock;
    RecentLog ring;
    HostInfo info{.host_name = "Desk",
                  .device_id = "ab",
                  .service_url = "wss://s",
                  .source = "display",
                  .input = "inject",
                  .program = "1-2",
                  .as_service = true};
    // Declared after the members it is built from, because members are initialised in order of
    // declaration.
    ControlState state{info, ControlPorts{.link = link,
                                          .current_session = [this] { return session; },
                                          .privacy = privacy,
                                          .host_is_admin = true,
                                          .recent_log = &ring,
                                          .now = [this] { return clock.now; }}};

    // Asks as a caller who may manage, since others are shown no request. An empty result means no
    // request, while 0 means one still in its last second. Each call builds a snapshot and so may
    // itself drop an expired request.
    std::optional<std::uint32_t> seconds_left() {
        const auto snapshot = state.build_snapshot(true);
        if (!snapshot.request) return std::nullopt;
        return snapshot.request->seconds_left;
    }
};

TEST_F(ControlStateTest, CopiesTheHostFactsAndTheLinkStatus) {
    link->status = {.service_error = "refused", .service_connected = true, .pairing_open = false, .sessions = 3};
    const auto snapshot = state.build_snapshot(false);
    EXPECT_EQ(snapshot.host_name, "Desk");
    EXPECT_EQ(snapshot.device_id, "ab");
    EXPECT_EQ(snapshot.service_url, "wss://s");
    EXPECT_TRUE(snapshot.as_service);
    EXPECT_EQ(snapshot.program, "1-2");
    EXPECT_EQ(snapshot.source, "display");
    EXPECT_EQ(snapshot.input, "inject");
    EXPECT_EQ(snapshot.service_error, "refused");
    EXPECT_TRUE(snapshot.service_connected);
    EXPECT_EQ(snapshot.sessions, 3u);
    EXPECT_FALSE(snapshot.pairing_open);
    EXPECT_FALSE(snapshot.session);
    EXPECT_FALSE(snapshot.may_manage);
}

TEST_F(ControlStateTest, CopiesTheSessionAndThePrivacyFacts) {
    session = std::make_shared<test::FakeSession>();
    session->info = {.client_name = "Laptop", .path = "relay", .rtt_ms = 9};
    privacy->in_force = {.cover_screens = true, .lock_when_ended = true, .idle_minutes = 15};
    privacy->can_cover = true;
    privacy->problem = "no covers";
    const auto snapshot = state.build_snapshot(true);
    EXPECT_EQ(snapshot.session, session->info);
    EXPECT_EQ(snapshot.settings, privacy->in_force);
    EXPECT_TRUE(snapshot.can_cover);
    EXPECT_EQ(snapshot.privacy_problem, "no covers");
    EXPECT_TRUE(snapshot.may_manage);
}

TEST_F(ControlStateTest, ListsThePairedDevicesInOrder) {
    // The id b appears twice: the list keeps both entries in the given order, and forgetting b
    // below removes both at once.
    state.set_paired_list({{"b", "B", 2}, {"a", "A", std::nullopt}, {"b", "B2", 3}});
    EXPECT_EQ(state.build_snapshot(false).paired,
              (std::vector<Device>{{"b", "B", 2}, {"a", "A", std::nullopt}, {"b", "B2", 3}}));
    state.forget_device("b");
    EXPECT_EQ(state.build_snapshot(false).paired, (std::vector<Device>{{"a", "A", std::nullopt}}));
    state.forget_device("A");
    EXPECT_EQ(state.build_snapshot(false).paired.size(), 1u) << "ids are compared byte for byte";
}

// Each device the host could not save carries its own note, for every caller; forgetting one
// takes its note, and the list's sentence goes with the last of them.
TEST_F(ControlStateTest, MarksEachUnsavedDeviceWithItsNoteUntilItIsForgotten) {
    state.set_paired_list({{"a", "A", 1}, {"b", "B", std::nullopt}, {"c", "C", 3}},
                          UnsavedPairings{.notes = {{"b", "B is not saved"}, {"c", "C is not saved"}},
                                          .problem = "B and C are not saved"});
    // Notes are matched to devices by id and land in the last field; a has no note, so its field
    // stays empty.
    const std::vector<Device> marked{{"a", "A", 1}, {"b", "B", std::nullopt, "B is not saved"}, {"c", "C", 3, "C is not saved"}};
    EXPECT_EQ(state.build_snapshot(false).paired, marked);
    EXPECT_EQ(state.build_snapshot(false).paired_problem, "B and C are not saved");
    state.forget_device("b");
    EXPECT_EQ(state.build_snapshot(true).paired, (std::vector<Device>{{"a", "A", 1}, {"c", "C", 3, "C is not saved"}}));
    state.forget_device("c");
    EXPECT_EQ(state.build_snapshot(true).paired, (std::vector<Device>{{"a", "A", 1}}));
    // Device a is still listed here, so the sentence goes because no note is left, not because the
    // list is empty.
    EXPECT_FALSE(state.build_snapshot(true).paired_problem);
    // A list set without marks has none.
    state.set_paired_list({{"b", "B", std::nullopt}});
    EXPECT_EQ(state.build_snapshot(true).paired, (std::vector<Device>{{"b", "B", std::nullopt}}));
}

// Seconds are rounded down: after 500 ms the 59.5 s left show as 59, after 59.5 s the last half
// second shows as 0, and at exactly 60 s the request is gone.
TEST_F(ControlStateTest, CountsARequestsSecondsDownAndDropsItAtSixty) {
    state.set_pending_request("d", "Phone", "123456");
    EXPECT_EQ(seconds_left(), 60u);
    clock.advance(500ms);
    EXPECT_EQ(seconds_left(), 59u);
    clock.advance(59s);
    EXPECT_EQ(seconds_left(), 0u);
    clock.advance(500ms);
    EXPECT_EQ(seconds_left(), std::nullopt);
    // At this time the request would have 30 s left. It stays away, so the snapshot above removed
    // it from the state and did not just hide it.
    clock.now -= 30s;
    EXPECT_EQ(seconds_left(), std::nullopt) << "once dropped, it stays dropped";
}

TEST_F(ControlStateTest, ShowsTheRequestsFields) {
    state.set_pending_request("d", "Phone", "042917");
    EXPECT_EQ(state.build_snapshot(true).request, (Request{"d", "Phone", "042917", 60}));
}

TEST_F(ControlStateTest, ANewRequestReplacesTheOldOne) {
    state.set_pending_request("d", "Phone", "1");
    // Half of the first request's time passes, yet the second starts at 60: the time runs from its
    // own arrival.
    clock.advance(30s);
    state.set_pending_request("e", "Tablet", "2");
    EXPECT_EQ(state.build_snapshot(true).request, (Request{"e", "Tablet", "2", 60}));
}

TEST_F(ControlStateTest, ClearsOnlyTheRequestOfTheGivenDevice) {
    state.set_pending_request("d", "Phone", "1");
    state.clear_pending_request("e");
    // Ids are matched with their case, so D leaves the request of d alone.
    state.clear_pending_request("D");
    EXPECT_TRUE(state.build_snapshot(true).request);
    state.clear_pending_request("d");
    EXPECT_FALSE(state.build_snapshot(true).request);
}

TEST_F(ControlStateTest, DropsTheLinkForGoodOnceTheWindowHasClosed) {
    link->status.pairing_open = true;
    state.set_pairing_link("corvane://pair?v=1");
    EXPECT_EQ(state.build_snapshot(true).pairing_link, "corvane://pair?v=1");
    link->status.pairing_open = false;
    // This snapshot does the dropping. Opening the window again does not bring the old link back;
    // a new one has to be set.
    EXPECT_EQ(state.build_snapshot(true).pairing_link, std::nullopt);
    link->status.pairing_open = true;
    EXPECT_EQ(state.build_snapshot(true).pairing_link, std::nullopt);
}

TEST_F(ControlStateTest, HidesLinkRequestAndLogFromACallerWhoMayNotManage) {
    link->status.pairing_open = true;
    state.set_pairing_link("corvane://pair?v=1");
    state.set_pending_request("d", "Phone", "1");
    ring.add("a log line");

    // The limited snapshot comes first: the full one after it shows that leaving things out for
    // one caller does not remove them from the state.
    const auto hidden = state.build_snapshot(false);
    EXPECT_FALSE(hidden.pairing_link);
    EXPECT_FALSE(hidden.request);
    EXPECT_TRUE(hidden.log.empty());
    EXPECT_FALSE(hidden.may_manage);

    const auto shown = state.build_snapshot(true);
    EXPECT_EQ(shown.pairing_link, "corvane://pair?v=1");
    EXPECT_TRUE(shown.request);
    EXPECT_EQ(shown.log, std::vector<std::string>{"a log line"});
}

TEST_F(ControlStateTest, OpeningPairingDropsTheRequestAndClosingDropsBoth) {
    link->status.pairing_open = true;
    state.set_pairing_link("old");
    state.set_pending_request("d", "Phone", "1");
    state.pairing_opened("new");
    auto snapshot = state.build_snapshot(true);
    EXPECT_EQ(snapshot.pairing_link, "new");
    EXPECT_FALSE(snapshot.request);

    state.set_pending_request("d", "Phone", "1");
    // The fake link still reports an open window, so the link goes because of this call and not
    // because of the status check in build_snapshot.
    state.pairing_closed();
    snapshot = state.build_snapshot(true);
    EXPECT_FALSE(snapshot.pairing_link);
    EXPECT_FALSE(snapshot.request);
}

TEST(ControlStateNew, StartsEmptyAndHandsRequestsToTheRunLoop) {
    std::vector<RunLoopRequest> received;
    // The ports not named here, such as the session and the log, keep their defaults, and building
    // a snapshot has to cope with that.
    auto state = new_control_state(HostInfo{.host_name = "h"},
                                   ControlPorts{.link = std::make_shared<test::FakeLink>(),
                                                .privacy = std::make_shared<test::FakePrivacy>(),
                                                .run_loop = [&](RunLoopRequest r) { received.push_back(std::move(r)); }});
    const auto snapshot = state->build_snapshot(true);
    EXPECT_TRUE(snapshot.paired.empty());
    EXPECT_FALSE(snapshot.pairing_link);
    EXPECT_FALSE(snapshot.request);
    EXPECT_FALSE(snapshot.session) << "no session slot given: no session";

    state->send_to_run_loop(run_loop_request::Forget{"d"});
    state->send_to_run_loop(run_loop_request::Quit{});
    state->send_to_run_loop(run_loop_request::Restart{});
    // Read without waiting, so send_to_run_loop has to hand each request over before it returns,
    // in the order sent.
    EXPECT_EQ(received, (std::vector<RunLoopRequest>{run_loop_request::Forget{"d"}, run_loop_request::Quit{},
                                                     run_loop_request::Restart{}}));
}

TEST_F(ControlStateTest, SettingThePairingLinkKeepsTheRequest) {
    link->status.pairing_open = true;
    state.set_pending_request("d", "Phone", "1");
    // Unlike pairing_opened, which stores a link and drops the request as well.
    state.set_pairing_link("link");
    EXPECT_TRUE(state.build_snapshot(true).request);
}

}  // namespace
}  // namespace corvane::host
