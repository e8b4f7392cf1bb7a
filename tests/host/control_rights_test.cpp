#include <fstream>
#include <sstream>

#include <grp.h>

#include <gtest/gtest.h>

#include "control/control_client.hpp"
#include "control/control_rights.hpp"
#include "corvane/platform/accounts.hpp"
#include "host/pipe_fixture.hpp"

namespace corvane::host {
namespace {

using test::PipeFixture;

// This process's login session: given one, as a sign-in would, when it has none, so that
// callers can be in it or in another. Empty when the system cannot give sessions.
std::string ensure_own_session() {
    auto read = [] {
        std::ifstream file("/proc/self/sessionid");
        std::string id;
        file >> id;
        return id;
    };
    if (read() == "4294967295") std::ofstream("/proc/self/loginuid") << 0;
    const auto id = read();
    return id == "4294967295" ? std::string() : id;
}

std::string sudo_group_name() {
    const group* found = ::getgrnam("sudo");
    return found ? std::to_string(found->gr_gid) : std::string();
}

// The callers, each a pipe_peer process: the host runs as root in this process's session.
enum Caller { RootHere, RootElsewhere, AdminElsewhere, UserHere, UserElsewhere, kCallers };
const char* const kCallerNames[] = {"root in the host's session", "root in another session",
                                    "an administrator (sudo) in another session", "a user in the host's session",
                                    "a user in another session"};

std::vector<std::string> caller_words(Caller caller) {
    switch (caller) {
        case RootHere: return {};
        case RootElsewhere: return {"--new-session"};
        case AdminElsewhere: return {"--user", "1000", "--groups", "1000," + sudo_group_name(), "--new-session"};
        case UserHere: return {"--user", "1001", "--groups", "1001"};
        case UserElsewhere: return {"--user", "1001", "--groups", "1001", "--new-session"};
        case kCallers: break;
    }
    return {};
}

// What a caller gets. ok: allowed (the reply's error, if any, is the action's own); admin,
// user, service: refused with that text; gone: the pipe cannot be reached at all.
enum Outcome { ok, admin, user, service, gone };

struct Host {
    const char* what;
    bool is_admin;
    bool as_service;
    // Per caller: may it manage the host, and does a refused one still see the state.
    std::array<bool, kCallers> manages;
    std::array<bool, kCallers> sees;
};

struct Row {
    int host;
    const char* request;
    std::array<Outcome, kCallers> outcomes;
};

const Host kHosts[] = {
    {"the service's host", true, true, {true, true, true, false, false}, {true, true, true, true, false}},
    {"an administrator's host", true, false, {true, true, true, false, false}, {true, true, true, true, false}},
    // The socket is its user's alone (0600): other users cannot even connect.
    {"a user's host", false, false, {true, true, false, false, false}, {true, true, false, false, false}},
};

// Callers: root here, root elsewhere, sudo elsewhere, user here, user elsewhere.
const Row kRights[] = {
    {0, R"({"t":"state"})", {ok, ok, ok, ok, admin}},
    {0, R"({"t":"begin_pairing"})", {ok, ok, ok, admin, admin}},
    {0, R"({"t":"show_pairing"})", {ok, admin, admin, ok, admin}},
    {0, R"({"t":"cancel_pairing"})", {ok, ok, ok, admin, admin}},
    {0, R"({"t":"approve","device_id":"ab"})", {ok, ok, ok, admin, admin}},
    {0, R"({"t":"deny","device_id":"ab"})", {ok, ok, ok, admin, admin}},
    {0, R"({"t":"forget","device_id":"ab"})", {ok, ok, ok, admin, admin}},
    {0, R"({"t":"disconnect"})", {ok, ok, ok, ok, admin}},
    {0, R"({"t":"quit"})", {service, service, service, service, service}},
    {0, R"({"t":"restart"})", {service, service, service, service, service}},
    {0, R"({"t":"settings","settings":{"idle_minutes":5}})", {ok, ok, ok, admin, admin}},

    {1, R"({"t":"state"})", {ok, ok, ok, ok, admin}},
    {1, R"({"t":"show_pairing"})", {ok, admin, admin, ok, admin}},
    {1, R"({"t":"forget","device_id":"ab"})", {ok, ok, ok, admin, admin}},
    {1, R"({"t":"disconnect"})", {ok, ok, ok, ok, admin}},
    {1, R"({"t":"quit"})", {ok, ok, ok, admin, admin}},
    {1, R"({"t":"restart"})", {ok, ok, ok, admin, admin}},

    {2, R"({"t":"state"})", {ok, ok, gone, gone, gone}},
    {2, R"({"t":"show_pairing"})", {ok, user, gone, gone, gone}},
    {2, R"({"t":"begin_pairing"})", {ok, ok, gone, gone, gone}},
    {2, R"({"t":"quit"})", {ok, ok, gone, gone, gone}},
};

std::string_view text_of(Outcome outcome) {
    switch (outcome) {
        case admin: return kNeedsAdministrator;
        case user: return kAnotherUsersHost;
        case service: return kServiceKeepsHost;
        case ok:
        case gone: break;
    }
    return {};
}

class ControlRightsTest : public PipeFixture {};

// Where the system keeps no login session for its processes (no audit sessions, no logind scopes),
// the service's host, placed in the session at the PC's screen, has that session's user in its
// session: the user at the screen sees the state and may not manage the host, another ordinary
// user is refused as before, and the screen's user too once the screen shows another session.
// (First of the suite: the tests after it give this process a login session.)
TEST_F(ControlRightsTest, TheServicesHostHasTheScreensUserInTheSessionItShows) {
    const auto own = platform::own_credentials();
    if (platform::login_session(own.process, own.user)) {
        GTEST_SKIP() << "this process is in a login session, and so are the callers it starts";
    }
    environment.set("XDG_SESSION_ID", "c7");
    const auto logind = temp.path() / "run/systemd";
    fs::create_directories(logind / "seats");
    fs::create_directories(logind / "sessions");
    std::ofstream(logind / "sessions/c7") << "CLASS=user\nUID=1001\nDISPLAY=:7\n";
    std::ofstream(logind / "seats/seat0") << "ACTIVE=c7\n";
    ASSERT_TRUE(start(make_state(true, true), "CorvaneHost"));

    const std::vector<std::string> at_screen{"--user", "1001", "--groups", "1001"};
    const std::vector<std::string> elsewhere{"--user", "1002", "--groups", "1002"};
    struct Case {
        const char* what;
        std::vector<std::string> caller;
        const char* request;
        std::optional<std::string_view> refused;
        bool manages;
    };
    const Case cases[] = {
        {"the screen's user asks for the state", at_screen, R"({"t":"state"})", std::nullopt, false},
        {"the screen's user ends the session", at_screen, R"({"t":"disconnect"})", std::nullopt, false},
        {"the screen's user opens pairing", at_screen, R"({"t":"begin_pairing"})", kNeedsAdministrator, false},
        {"another user asks for the state", elsewhere, R"({"t":"state"})", kNeedsAdministrator, false},
        {"root asks for the state", {}, R"({"t":"state"})", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto answer = peer_send("CorvaneHost", c.request, c.caller);
        ASSERT_TRUE(answer.reply) << c.what << ": " << answer.error;
        EXPECT_EQ(answer.reply->error, c.refused) << c.what;
        const bool sees = c.caller != elsewhere;
        EXPECT_EQ(answer.reply->state.host_name, sees ? "Desk" : "") << c.what;
        EXPECT_EQ(answer.reply->state.may_manage, c.manages) << c.what;
    }

    std::ofstream(logind / "seats/seat0") << "ACTIVE=c8\n";
    const auto moved = peer_send("CorvaneHost", R"({"t":"state"})", at_screen);
    ASSERT_TRUE(moved.reply) << moved.error;
    EXPECT_EQ(moved.reply->error, kNeedsAdministrator) << "the screen shows another session now";
    EXPECT_EQ(moved.reply->state, empty_snapshot());
}

TEST_F(ControlRightsTest, WhoMayDoWhatFromTheirOwnProcesses) {
    if (ensure_own_session().empty()) GTEST_SKIP() << "this system gives no login sessions";
    ASSERT_FALSE(sudo_group_name().empty());
    for (int h = 0; h < static_cast<int>(std::size(kHosts)); ++h) {
        const auto& host = kHosts[h];
        stop();
        ASSERT_TRUE(start(make_state(host.is_admin, host.as_service), "CorvaneHost")) << host.what;
        for (const auto& row : kRights) {
            if (row.host != h) continue;
            for (int c = 0; c < kCallers; ++c) {
                const auto caller = static_cast<Caller>(c);
                const auto expected = row.outcomes[c];
                SCOPED_TRACE(fmt::format("{}, {} from {}", host.what, row.request, kCallerNames[c]));
                const auto answer = peer_send("CorvaneHost", row.request, caller_words(caller));
                if (expected == gone) {
                    EXPECT_TRUE(answer.error.starts_with("the Corvane host is not running: could not connect to "))
                        << answer.error;
                    EXPECT_TRUE(answer.error.ends_with("/CorvaneHost: Permission denied (os error 13)")) << answer.error;
                    continue;
                }
                ASSERT_TRUE(answer.reply) << answer.error;
                const auto& reply = *answer.reply;
                if (expected == ok) {
                    for (const auto refused : {admin, user, service}) EXPECT_NE(reply.error, text_of(refused));
                } else {
                    EXPECT_EQ(reply.error, text_of(expected));
                }
                const bool sees = expected == ok || host.sees[c];
                EXPECT_EQ(reply.state.host_name, sees ? "Desk" : "");
                if (sees) {
                    EXPECT_EQ(reply.state.may_manage, host.manages[c]);
                } else {
                    EXPECT_EQ(reply.state, empty_snapshot());
                }
            }
        }
    }
}

// What the pipe shows a caller who may not manage the host: the state without the pairing
// link, the request and the log.
TEST_F(ControlRightsTest, ACallerWhoMayNotManageSeesNoLinkRequestOrLog) {
    if (ensure_own_session().empty()) GTEST_SKIP() << "this system gives no login sessions";
    ASSERT_TRUE(start(make_state(true, true), "CorvaneHost"));
    link->status.pairing_open = true;
    state->set_pairing_link("corvane://pair?v=1&host=x");
    state->set_pending_request(std::string(64, 'a'), "Phone", "123456");
    ring.add("a line of the log");

    const auto user = peer_send("CorvaneHost", R"({"t":"state"})", caller_words(UserHere));
    ASSERT_TRUE(user.reply) << user.error;
    EXPECT_FALSE(user.reply->error);
    EXPECT_FALSE(user.reply->state.may_manage);
    EXPECT_FALSE(user.reply->state.pairing_link);
    EXPECT_FALSE(user.reply->state.request);
    EXPECT_TRUE(user.reply->state.log.empty());

    const auto administrator = peer_send("CorvaneHost", R"({"t":"state"})", caller_words(AdminElsewhere));
    ASSERT_TRUE(administrator.reply) << administrator.error;
    EXPECT_TRUE(administrator.reply->state.may_manage);
    EXPECT_EQ(administrator.reply->state.pairing_link, "corvane://pair?v=1&host=x");
    EXPECT_TRUE(administrator.reply->state.request);
    EXPECT_EQ(administrator.reply->state.log, std::vector<std::string>{"a line of the log"});
}

}  // namespace
}  // namespace corvane::host
