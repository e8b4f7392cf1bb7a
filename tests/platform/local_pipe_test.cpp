/*
 * Runs both ends of the local pipe against each other in one process, then checks the rules for
 * accounts, login sessions, the console session and starting a program as another user.
 * LocalPipeTest points the socket folders into a temporary folder before a test body runs; the
 * server's coroutines are driven by block_on, while PipeClient is called directly on the test's
 * thread. Most session tests use made-up files in the shape of those of /proc and logind. Changing
 * file owners and running programs as another user need root, so the whole set has to run as root.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "corvane/platform/process.hpp"
#include "support/eventually.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

#include "linux/owned_descriptor.hpp"
#include "linux/session_facts.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a symbolic link at the path shows as itself and cannot pass for the socket or
// folder it points to. A failed call is recorded and the caller goes on with zeroed facts.
struct stat lstat_of(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    return facts;
}

// Drops the error and keeps only whether a connection came; the caller owns that connection, and
// letting go of it closes the server's end. The listener is held by reference, so it must outlive
// the coroutine, which it does when block_on waits for the result.
asio::awaitable<std::optional<PipeConnection>> accept_one(PipeListener& listener) {
    auto connection = co_await listener.accept();
    if (!connection) co_return std::nullopt;
    co_return std::move(*connection);
}

ProcessCredentials credentials(std::uint32_t user, std::vector<std::uint32_t> groups) {
    ProcessCredentials result;
    result.user = user;
    result.groups = std::move(groups);
    return result;
}

class LocalPipeTest : public ::testing::Test {
protected:
    LocalPipeTest() {
        environment.set("CORVANE_SYSTEM_ROOT", temp.path().string());
        // The folder is only named here, not made. A test that listens on a user's pipe creates it
        // first.
        environment.set("XDG_RUNTIME_DIR", (temp.path() / "xdg").string());
    }

    Result<PipeListener> listen(const PipeAddress& address, PipeAudience audience = PipeAudience::Owner) {
        return PipeListener::create(runtime.executor(), address, audience);
    }

    // The order of these members matters: they are destroyed in reverse, so the runtime stops
    // before the environment and the folder holding its sockets go away.
    test::TempFolder temp;
    test::ScopedEnvironment environment;
    Runtime runtime{RuntimeOptions{.name = "pipe-test", .workers = 1}};
};

TEST_F(LocalPipeTest, NamesMapToSocketsByScope) {
    EXPECT_EQ(local_pipe_path({"CorvaneHost", PipeScope::Machine}).value(), temp.path() / "run/corvane/CorvaneHost");
    EXPECT_EQ(local_pipe_path({"CorvaneHost-12", PipeScope::User}).value(), temp.path() / "xdg/corvane/CorvaneHost-12");

    environment.unset("XDG_RUNTIME_DIR");
    environment.set("LOCALAPPDATA", (temp.path() / "local").string());
    // Without XDG_RUNTIME_DIR the user's pipes move below LOCALAPPDATA, in a run folder of their
    // own.
    EXPECT_EQ(local_pipe_path({"CorvaneHost-12", PipeScope::User}).value(), temp.path() / "local/Corvane/run/CorvaneHost-12");

    // A name has to be a single path component, so that it cannot lead out of its folder. The last
    // one is built with its length, because a plain literal would end at the zero byte and become
    // the valid name "a".
    for (const auto& name : std::vector<std::string>{"", ".", "..", "a/b", "../CorvaneHost", std::string("a\0b", 3)}) {
        EXPECT_FALSE(local_pipe_path({name, PipeScope::User})) << name;
    }
    // A Unix socket address on Linux has room for 108 bytes of path, so 120 characters do not fit
    // whatever folder comes before them.
    EXPECT_FALSE(local_pipe_path({std::string(120, 'x'), PipeScope::User})) << "longer than a socket's path";
}

TEST_F(LocalPipeTest, TheComputersPipeIsRootsAndEveryUserMayConnect) {
    auto listener = listen({"CorvaneHost", PipeScope::Machine}, PipeAudience::LocalUsers);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    const auto folder = lstat_of(temp.path() / "run/corvane");
    EXPECT_EQ(folder.st_uid, 0u);
    // Others may pass through the folder but not create or replace anything in it. The socket
    // itself is 0666 because connecting to a Unix socket on Linux needs write permission on it.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    const auto socket = lstat_of(temp.path() / "run/corvane/CorvaneHost");
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0666u);
}

TEST_F(LocalPipeTest, AUsersPipeIsTheirsAlone) {
    // Only the outer folder is made here, so the 0700 seen below on the inner one is the
    // listener's doing.
    fs::create_directory(temp.path() / "xdg");
    auto listener = listen({"CorvaneHost-12", PipeScope::User});
    ASSERT_TRUE(listener) << listener.error().chain_text();
    EXPECT_EQ(lstat_of(temp.path() / "xdg/corvane").st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(temp.path() / "xdg/corvane/CorvaneHost-12").st_mode & 07777, 0600u);
}

TEST_F(LocalPipeTest, AnotherUsersFolderIsNotUsed) {
    fs::create_directories(temp.path() / "xdg/corvane");
    // Nothing but the owner is changed, and the listener must refuse the folder for that reason
    // alone: whoever owns a folder can swap the sockets in it.
    ASSERT_EQ(::chown((temp.path() / "xdg/corvane").c_str(), 65534, 65534), 0);
    const auto listener = listen({"CorvaneHost-12", PipeScope::User});
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().chain_text(), (temp.path() / "xdg/corvane").string() + " is another user's folder");
}

TEST_F(LocalPipeTest, OneServerPerNameAndItsSocketGoesWithIt) {
    const PipeAddress address{"CorvaneHost", PipeScope::Machine};
    const auto path = temp.path() / "run/corvane/CorvaneHost";
    {
        // The inner scope ends this listener's life, which is what removes the socket checked
        // after it.
        auto first = listen(address);
        ASSERT_TRUE(first);
        const auto second = listen(address);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().chain_text(), "Address already in use (os error 98)");
        // The failed second attempt must not clean up a path that belongs to the first server.
        EXPECT_TRUE(fs::exists(path)) << "the first server's socket stays";
    }
    EXPECT_FALSE(fs::exists(path));

    // With no server holding the name, whatever is left at the path is replaced; a stale entry
    // must not keep a new server from starting.
    std::ofstream(path) << "left behind";
    auto again = listen(address);
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_TRUE(S_ISSOCK(lstat_of(path).st_mode));
}

// The server's mark of the last moment it served moves only when the server sets it, and its lock
// names the server's process; both are read only where its server could have made them.
TEST_F(LocalPipeTest, TheServersMarkSaysWhenItLastServedAndItsLockWhoServes) {
    using std::chrono::system_clock;
    const PipeAddress machine{"CorvaneHost", PipeScope::Machine};
    EXPECT_FALSE(pipe_last_served(machine)) << "no server has marked anything";
    auto listener = listen(machine);
    ASSERT_TRUE(listener);
    const auto made = system_clock::now();
    auto mark = listener->serving_mark();
    ASSERT_TRUE(mark) << mark.error().chain_text();
    const auto first = pipe_last_served(machine);
    ASSERT_TRUE(first);
    EXPECT_LE(*first, system_clock::now());
    // A second of slack allows for a stored time that is coarser than the clock.
    EXPECT_GE(*first, made - std::chrono::seconds(1));
    // Long enough for the one-second difference asked for below, even if marks were kept in whole
    // seconds: 10.95 and 12.05 would read as 10 and 12.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(pipe_last_served(machine), first) << "the mark stays where the server left it";
    mark->now();
    const auto second = pipe_last_served(machine);
    ASSERT_TRUE(second);
    EXPECT_GE(*second, *first + std::chrono::seconds(1));

    // The server is named without a connection, by the lock it holds.
    EXPECT_EQ(pipe_server_process(machine), std::optional(current_process_id()));
    EXPECT_FALSE(pipe_server_process({"CorvaneHost-12", PipeScope::User})) << "no server of that name";

    // The mark outlives its listener without keeping the name: another server takes it.
    { const auto gone = std::move(*listener); }
    EXPECT_FALSE(pipe_server_process(machine));
    auto next = listen(machine);
    ASSERT_TRUE(next) << next.error().chain_text();

    // Another user's lock is none of a machine's pipe's server.
    ASSERT_EQ(::chown((temp.path() / "run/corvane/CorvaneHost.lock").c_str(), 65534, 65534), 0);
    // The new listener is still running and only the owner of its lock has changed, so a held lock
    // is not enough for an answer.
    EXPECT_FALSE(pipe_last_served(machine));
    EXPECT_FALSE(pipe_server_process(machine));
}

TEST_F(LocalPipeTest, OneClientWaitsAndTheNextFindsThePipeBusy) {
    const PipeAddress address{"CorvaneHost", PipeScope::Machine};
    // The busy flag lets a caller tell a server that is occupied from one that is not there; both
    // make open fail.
    EXPECT_FALSE(PipeClient::open(address).error().busy) << "no server: not busy";

    auto listener = listen(address);
    ASSERT_TRUE(listener);
    // This succeeds before the server accepts anything, because the kernel completes the
    // connection and queues it. It then fills the only waiting place, so the next attempt is
    // turned away at once.
    auto waiting = PipeClient::open(address);
    ASSERT_TRUE(waiting);
    const auto busy = PipeClient::open(address);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().busy);
    const auto busy_text = busy.error().error.chain_text();
    // Only the two ends of the text are compared, since the temporary folder's path lies between
    // them.
    EXPECT_TRUE(busy_text.starts_with("could not connect to /") &&
                busy_text.ends_with("/CorvaneHost: Resource temporarily unavailable (os error 11)"))
        << busy_text;

    const auto taken = runtime.block_on(accept_one(*listener));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(PipeClient::open(address)) << "taking the waiting client makes room for one more";
}

TEST_F(LocalPipeTest, BytesBothWaysTheCallerAndTheOwner) {
    const PipeAddress address{"CorvaneHost", PipeScope::Machine};
    auto listener = listen(address);
    ASSERT_TRUE(listener);
    auto client = PipeClient::open(address);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->owner().value(), PipeOwner::System);
    // Sent before the server has accepted; the socket holds the bytes until the connection is
    // taken and read.
    ASSERT_TRUE(client->write_all("ping\n"));

    {
        auto connection = runtime.block_on(accept_one(*listener));
        ASSERT_TRUE(connection);
        // The client lives in this same process, hence the same user and session, and an
        // administrator because the tests run as root.
        const auto caller = connection->identify_caller();
        ASSERT_TRUE(caller);
        EXPECT_TRUE(caller->same_user);
        EXPECT_TRUE(caller->same_session);
        EXPECT_TRUE(caller->is_admin);

        std::array<char, 16> buffer{};
        const auto got = runtime.block_on(connection->read_some(buffer));
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string_view(buffer.data(), *got), "ping\n");
        // The write finishes before the client reads on this same thread, so all 20006 bytes must
        // fit in the socket's buffers; a much longer line would leave block_on waiting for a
        // reader that never comes. The text after the line break checks that the client returns
        // one line and no more.
        const std::string long_line = std::string(20000, 'x') + "\nafter";
        ASSERT_TRUE(runtime.block_on(connection->write_all(long_line)));
    }
    // The server's end is closed by now, and what it had sent must still arrive.
    EXPECT_EQ(client->read_line().value(), std::string(20000, 'x') + "\n") << "a line longer than the buffer";
}

TEST_F(LocalPipeTest, AServerThatClosesUnansweredGivesAnEmptyLine) {
    const PipeAddress address{"CorvaneHost", PipeScope::Machine};
    auto listener = listen(address);
    auto client = PipeClient::open(address);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write_all("unread"));
    // On Linux, closing a Unix socket with unread bytes resets the connection, so the client's
    // read sees an error and not a plain end. The client is expected to treat that as an empty
    // line all the same.
    ASSERT_TRUE(runtime.block_on(accept_one(*listener)));  // taken and dropped with the bytes unread
    EXPECT_EQ(client->read_line().value(), "");
}

TEST_F(LocalPipeTest, AReadWithALimitWaitsOnlyThatLongForItsLine) {
    const PipeAddress address{"CorvaneHost", PipeScope::Machine};
    auto listener = listen(address);
    auto client = PipeClient::open(address);
    ASSERT_TRUE(client);
    auto connection = runtime.block_on(accept_one(*listener));
    ASSERT_TRUE(connection);
    // A single write carries a whole line and the start of another. The first read must stop at
    // the line break, and the second has only "half a line" to go on, which does not count as a
    // line. The connection stays open, so the time limit is what ends that read.
    ASSERT_TRUE(runtime.block_on(connection->write_all("in time\nhalf a line")));
    EXPECT_EQ(client->read_line(std::chrono::milliseconds(5000)).value(), "in time\n");
    const auto late = client->read_line(std::chrono::milliseconds(50));
    ASSERT_FALSE(late) << "a server that does not finish its line";
    EXPECT_EQ(late.error().message(), "nothing came within 50 ms");
}

TEST(LocalPipeAccounts, AdministratorsAreRootAndTheSudoGroup) {
    // The group's number differs between machines, so it is looked up by name.
    const auto sudo = ::getgrnam("sudo");
    ASSERT_NE(sudo, nullptr);
    EXPECT_TRUE(is_administrator(credentials(0, {0})));
    EXPECT_TRUE(is_administrator(credentials(1000, {1000, sudo->gr_gid})));
    EXPECT_FALSE(is_administrator(credentials(1000, {1000, 100})));
    EXPECT_TRUE(user_is_administrator(0));
    EXPECT_FALSE(user_is_administrator(65534));
}

TEST(LocalPipeAccounts, ALoginSessionIsTheProcesssWhileItIsThatUsers) {
    // Writing loginuid makes the kernel open a new audit session for the shell, whose number cat
    // inherits and prints. The extra echo ends the line, as sessionid has no line break, and "read
    // x" keeps the shell alive while its /proc entry is examined. If any step is refused, the
    // chain stops, the line stays empty and the test is skipped.
    test::BackgroundChild child("/bin/sh",
                                {"-c", "echo 0 > /proc/self/loginuid && cat /proc/self/sessionid && echo && read x"}, {});
    const auto id = child.read_line();
    if (id.empty()) GTEST_SKIP() << "this system gives no login sessions";
    EXPECT_EQ(login_session(static_cast<ProcessId>(child.pid()), 0), id);
    EXPECT_EQ(login_session(static_cast<ProcessId>(child.pid()), 1234), std::nullopt) << "not that user's";
}

TEST(LocalPipeSessions, ACallerIsInASessionByWhatTheSystemKeepsOfIt) {
    const ConsoleSession at_screen{.id = "c7", .user = 1000, .display = ":0"};
    struct Case {
        const char* what;
        SessionCaller caller;
        std::optional<ConsoleSession> console;
        bool in;
    };
    // A known login session decides alone: user 1000 in session "5" is not in "c7", even while
    // sitting at its screen. Only a caller without one is judged by the screen, which must then
    // show the session asked about and belong to the caller's user. So user 1000 is in when the
    // screen shows "c7" and out when it shows "c8".
    const Case cases[] = {
        {"its login session is the host's", {1001, "c7"}, at_screen, true},
        {"its login session is the host's, while the screen shows another", {1001, "c7"}, ConsoleSession{.id = "c8"}, true},
        {"the screen's user, signed in elsewhere", {1000, "5"}, at_screen, false},
        {"the screen's user, where the system keeps no session for it", {1000, std::nullopt}, at_screen, true},
        {"the user of a session the screen no longer shows", {1000, std::nullopt}, ConsoleSession{.id = "c8", .user = 1000}, false},
        {"another user with no session", {1001, std::nullopt}, at_screen, false},
        {"nobody at the screen", {1000, std::nullopt}, std::nullopt, false},
        {"a sign-in screen", {1000, std::nullopt}, ConsoleSession{.id = "c7"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_in_session(c.caller, "c7", c.console), c.in) << c.what;
}

// A process's login session as read from a folder standing in for its /proc/<pid>: its audit
// session (none: no such file) and its control groups.
std::optional<std::string> session_of_process_folder(std::optional<std::string_view> audit, std::string_view cgroups,
                                                     std::uint32_t user) {
    test::TempFolder process;
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // file before the folder is read.
    if (audit) std::ofstream(process.path() / "sessionid") << *audit;
    std::ofstream(process.path() / "cgroup") << cgroups;
    const OwnedDescriptor folder(::open(process.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(folder.get(), -1);
    return session_of_process(folder.get(), user);
}

// What the kernel gives a process outside any audit session.
constexpr std::string_view kNoAuditSession = "4294967295";

TEST(LocalPipeSessions, OnlyLogindsOwnScopeNamesAProcesssSession) {
    struct Case {
        const char* what;
        std::string_view cgroups;
        std::optional<std::string> session;
    };
    const Case cases[] = {
        {"the unified hierarchy", "0::/user.slice/user-1000.slice/session-3.scope\n", "3"},
        {"systemd's own hierarchy beside others",
         "12:memory:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/session-c2.scope\n0::/\n", "c2"},
        {"another user's session", "0::/user.slice/user-1001.slice/session-3.scope\n", std::nullopt},
        {"a user whose id begins the same", "0::/user.slice/user-10000.slice/session-3.scope\n", std::nullopt},
        {"a group the user's own manager named so",
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/session-3.scope\n", std::nullopt},
        {"a group the user's own manager named so, on systemd's own hierarchy",
         "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/session-3.scope\n0::/\n", std::nullopt},
        {"a session's path inside a container's group",
         "0::/machine.slice/c1.scope/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
        {"a group below the scope", "0::/user.slice/user-1000.slice/session-3.scope/inner\n", std::nullopt},
        {"another controller's group", "4:cpu:/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
        {"no session id", "0::/user.slice/user-1000.slice/session-../x.scope\n", std::nullopt},
        {"a service", "0::/system.slice/corvane.service\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session_of_cgroups(c.cgroups, 1000), c.session) << c.what;
        // The pipe's callers and a desktop's processes are read by this rule alike.
        EXPECT_EQ(session_of_process_folder(kNoAuditSession, c.cgroups, 1000), c.session) << c.what << ", of a process";
    }
}

TEST(LocalPipeSessions, AProcesssAuditSessionComesBeforeItsScope) {
    struct Case {
        const char* what;
        std::optional<std::string_view> audit;
        std::optional<std::string> session;
    };
    // The scope says "c2" in each case, so a result of "7" can only have come from the audit file.
    constexpr std::string_view kScope = "0::/user.slice/user-1000.slice/session-c2.scope\n";
    const Case cases[] = {
        {"a sign-in's audit session", "7", "7"},
        {"outside any audit session", kNoAuditSession, "c2"},
        {"no audit system", std::nullopt, "c2"},
        {"an audit session that is no number", "c9", "c2"},
    };
    for (const auto& c : cases) EXPECT_EQ(session_of_process_folder(c.audit, kScope, 1000), c.session) << c.what;
}

TEST(LocalPipeSessions, AProcessBelongsToTheSessionItsStarterPlacedItIn) {
    test::ScopedEnvironment environment;
    environment.set("XDG_SESSION_ID", "c7");
    EXPECT_EQ(own_session(), "c7");
    const auto own = own_credentials();
    // None of these can serve as a session id; those with a slash would reach another file if used
    // as a name. The result is compared with login_session, not a fixed value, so the test also
    // holds on a machine that gives no sessions.
    for (const char* unusable : {"", "../c7", "c7/x"}) {
        environment.set("XDG_SESSION_ID", unusable);
        EXPECT_EQ(own_session(), login_session(own.process, own.user)) << unusable;
    }
}

TEST(LocalPipeConsoleSession, TheFirstSeatsActiveSessionAndWhoIsSignedIn) {
    test::TempFolder temp;
    test::ScopedEnvironment environment;
    environment.set("CORVANE_SYSTEM_ROOT", temp.path().string());
    const auto logind = temp.path() / "run/systemd";
    EXPECT_EQ(console_session(), std::nullopt) << "no seat";

    fs::create_directories(logind / "seats");
    fs::create_directories(logind / "sessions");
    std::ofstream(logind / "seats/seat0") << "# This is private data. Do not parse.\nIS_SEAT0=1\nACTIVE=\nSESSIONS=\n";
    EXPECT_EQ(console_session(), std::nullopt) << "nothing active";

    // Opening the stream empties the file first, so each state replaces the one before it.
    std::ofstream(logind / "seats/seat0") << "IS_SEAT0=1\nACTIVE=4\nACTIVE_UID=1000\n";
    std::ofstream(logind / "sessions/4") << "UID=1000\nUSER=alice\nCLASS=user\nTYPE=x11\nDISPLAY=:1\n";
    EXPECT_EQ(console_session(), (ConsoleSession{.id = "4", .user = 1000, .display = ":1"}));

    std::ofstream(logind / "sessions/4") << "UID=117\nUSER=gdm\nCLASS=greeter\nTYPE=wayland\n";
    // The file does name a user, 117, but a greeter's account is not a person signed in, so both
    // user and display are left out.
    EXPECT_EQ(console_session(), (ConsoleSession{.id = "4"})) << "a sign-in screen: nobody is signed in";

    // The active session's id also names a file in the sessions folder, so a value that is a path
    // must be refused.
    std::ofstream(logind / "seats/seat0") << "ACTIVE=../../etc\n";
    EXPECT_EQ(console_session(), std::nullopt);
}

TEST(LocalPipeStartProcessAsUser, RunsAsTheUserWithTheUsersOwnEnvironment) {
    test::TempFolder temp;
    // The shell runs as user 65534 and has to create its report in this folder.
    fs::permissions(temp.path(), fs::perms::all);
    test::ScopedEnvironment environment;
    environment.set("LANG", "de_DE.UTF-8");
    environment.unset("CORVANE_SYSTEM_ROOT");
    const auto report = temp.path() / "report";
    const auto run = [&] {
        // The variables are unquoted, so one that is unset leaves no word behind, and echo prints
        // no gap or trailing space for it. That lets a single comparison of the line show which
        // variables arrived.
        const auto started = start_process_as_user(
            {.program = "/bin/sh",
             .args = {"-c", "echo $(id -u) $(id -g) $USER $DISPLAY $LANG $CORVANE_SYSTEM_ROOT > " + report.string()}},
            {.user = 65534, .display = ":0"});
        EXPECT_TRUE(started) << started.error().chain_text();
        if (!started) return std::string();
        // The report may be missing or half written until the program has ended.
        EXPECT_TRUE(test::eventually([&] { return started->has_ended(); }));
        std::stringstream text;
        text << std::ifstream(report).rdbuf();
        return text.str();
    };
    EXPECT_EQ(run(), "65534 65534 nobody :0\n") << "nothing of this process's environment";
    // A machine whose folders were moved is the same machine for the user's programs.
    environment.set("CORVANE_SYSTEM_ROOT", temp.path().string());
    // LANG is still set in this process and still absent from the line; only the system root is
    // passed on.
    EXPECT_EQ(run(), "65534 65534 nobody :0 " + temp.path().string() + "\n");
}

TEST(LocalPipeStartProcessAsUser, AProgramThatCannotStartIsAnError) {
    // The failure has to reach the caller as an error, not as a child process that starts and ends
    // at once.
    const auto started = start_process_as_user({.program = "/nonexistent/program", .args = {}}, {.user = 65534});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain_text(), "could not start /nonexistent/program: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::platform
