// The keep-awake thread, the suspend and resume notices and the watch on the service's process.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "corvane/base/thread_name.hpp"
#include "corvane/platform/power.hpp"
#include "corvane/platform/process.hpp"
#include "linux/power_linux.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"
#include "program/power_watch.hpp"
#include "run_fakes.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// Waits, for at most ten seconds, until the condition holds; whether it did.
using test::eventually;

// The record covers the whole process, so each test uses a thread name of its own to keep the
// others' calls out.
std::vector<std::uint32_t> states_of(std::string_view thread) {
    std::vector<std::uint32_t> flags;
    for (const auto& call : platform::read_power_record().execution_states) {
        if (call.thread == thread) flags.push_back(call.flags);
    }
    return flags;
}

// The threads of this process with that name.
std::size_t count_threads_named(std::string_view name) {
    // The kernel keeps at most 15 characters of a thread's name, so a longer one would match
    // nothing here. A thread that ends during the walk leaves the line empty and is not counted.
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    return count;
}

TEST(PowerWatchKeepAwake, TheDisplayStaysOnOnlyWhileASessionLives) {
    platform::set_power_behaviour(false, 0);
    KeepAwake sessions;
    auto [sender, receiver] = unbounded_channel<AwakeNotice>();
    auto thread = start_thread("awake-test-1", [&sessions, notices = std::move(receiver)]() mutable {
        keep_awake_thread_main(std::move(notices), sessions);
    });
    // The thread makes its first call before any notice. Waiting for it here keeps that call from
    // seeing the count of 1 set next.
    ASSERT_TRUE(eventually([] { return states_of("awake-test-1").size() == 1; }));
    // The notice carries no count: the thread reads it when woken, so the count must be set before
    // the notice goes out.
    sessions.awake_session_count = 1;
    sender.try_send(AwakeNotice{});
    ASSERT_TRUE(eventually([] { return states_of("awake-test-1").size() == 2; }));
    sessions.awake_session_count = 0;
    sender.try_send(AwakeNotice{});
    ASSERT_TRUE(eventually([] { return states_of("awake-test-1").size() == 3; }));
    // Every sender gone: the thread returns.
    { auto gone = std::move(sender); }
    thread.join();
    // The bit 0x2 is present just in the middle call, made while the count was 1.
    EXPECT_EQ(states_of("awake-test-1"), (std::vector<std::uint32_t>{0x80000001, 0x80000003, 0x80000001}));
}

TEST(PowerWatchKeepAwake, ARefusalIsLoggedAndTheNextNoticeTriesAgain) {
    test::LogCapture log;
    // Set before the thread starts, so that its first call is refused. Refused calls are recorded
    // too, which the wait below relies on.
    platform::set_power_behaviour(true, 0);
    KeepAwake sessions;
    auto [sender, receiver] = unbounded_channel<AwakeNotice>();
    auto thread = start_thread("awake-test-2", [&sessions, notices = std::move(receiver)]() mutable {
        keep_awake_thread_main(std::move(notices), sessions);
    });
    ASSERT_TRUE(eventually([] { return states_of("awake-test-2").size() == 1; }));
    platform::set_power_behaviour(false, 0);
    sender.try_send(AwakeNotice{});
    ASSERT_TRUE(eventually([] { return states_of("awake-test-2").size() == 2; }));
    { auto gone = std::move(sender); }
    thread.join();
    // One warning for two calls: the first was refused, the second went through.
    EXPECT_EQ(std::ranges::count(log.targeted_lines(), std::string("WARN corvane::power: power: the system refused to keep the PC awake")), 1);
}

TEST(PowerWatchKeepAwake, OneThreadAProcessWokenByTheSessions) {
    platform::set_power_behaviour(false, 0);
    spawn_awake_thread();
    spawn_awake_thread();
    ASSERT_TRUE(eventually([] { return !states_of("corvane-awake").empty(); }));
    // The thread may already have made calls, and nothing here ends it, so the checks count from
    // what is recorded so far.
    const auto before = states_of("corvane-awake").size();
    keep_awake().awake_session_count = 1;
    keep_awake().wake();
    ASSERT_TRUE(eventually([&] { return states_of("corvane-awake").size() == before + 1; }));
    EXPECT_EQ(states_of("corvane-awake").back(), 0x80000003u);
    keep_awake().awake_session_count = 0;
    keep_awake().wake();
    ASSERT_TRUE(eventually([&] { return states_of("corvane-awake").size() == before + 2; }));
    EXPECT_EQ(states_of("corvane-awake").back(), 0x80000001u);
    // spawn_awake_thread was called twice, yet one thread carries the name.
    EXPECT_EQ(count_threads_named("corvane-awake"), 1u);
}

TEST(PowerWatchNotices, SuspendAndBothResumesReachTheLink) {
    test::RecordingLink link;
    // The types 5 and 10 must pass without a call, so five notices give three calls. Both kinds of
    // resume are reported, even one right after the other.
    const std::uint32_t types[] = {platform::kPbtApmSuspend, 5, platform::kPbtApmResumeAutomatic,
                                   platform::kPbtApmResumeSuspend, 10};
    for (const auto type : types) power_notify_callback(link, type);
    EXPECT_EQ(link.calls(), (std::vector<std::string>{"asleep", "awake", "awake"}));
}

TEST(PowerWatchNotices, GoingToSleepHoldsTheSystemsThread) {
    test::RecordingLink link;
    const auto start = std::chrono::steady_clock::now();
    power_notice_callback(link, true, 20ms);
    // Measured on the real clock, since the callback holds its caller for the given time. There is
    // no upper bound, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    power_notice_callback(link, false, 20ms);
    EXPECT_EQ(link.calls(), (std::vector<std::string>{"asleep", "awake"}));
}

TEST(PowerWatchNotices, ARefusedRegistrationIsLoggedWithItsStatus) {
    test::LogCapture log;
    // 1170 is the status the registration gets back, which the log line must carry.
    platform::set_power_behaviour(false, 1170);
    const auto link = std::make_shared<test::RecordingLink>();
    register_power_notifications(link);
    platform::set_power_behaviour(false, 0);
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                               "WARN corvane::power: power: no word from the system before it sleeps "
                               "(WIN32_ERROR(1170)): the room stays online about a minute after the PC sleeps"}));
    // The refused registration must leave nothing behind: this broadcast does not reach the link,
    // and after the second registration one broadcast gives one call, not two.
    platform::send_power_broadcast(platform::kPbtApmResumeAutomatic);
    EXPECT_TRUE(link->calls().empty());

    register_power_notifications(link);
    platform::send_power_broadcast(platform::kPbtApmResumeAutomatic);
    EXPECT_EQ(link->calls(), (std::vector<std::string>{"awake"}));
}

TEST(PowerWatchServiceWatch, TheServicesEndEndsTheHostWithCode1) {
    test::LogCapture log;
    platform::ProcessCommand sleeper{.program = "/bin/sleep", .args = {"600"}};
    const auto service = platform::start_process(sleeper);
    ASSERT_TRUE(service) << service.error().message();
    // The watch is handed the function that ends the host, so the test can receive the exit code
    // and go on. A promise takes one value, so a second call would throw.
    std::promise<int> ended;
    ASSERT_TRUE(start_service_watch(*service, [&ended](int code) { ended.set_value(code); }));
    auto code = ended.get_future();
    // While the service runs no code may have come in; after the kill, get blocks until the watch
    // reports.
    EXPECT_EQ(code.wait_for(0s), std::future_status::timeout);
    ::kill(static_cast<pid_t>(*service), SIGKILL);
    EXPECT_EQ(code.get(), 1);
    EXPECT_TRUE(eventually([&] {
        return std::ranges::count(log.targeted_lines(),
                                  std::string("WARN corvane::service: the service that started this host is gone: ending")) == 1;
    }));
    EXPECT_TRUE(platform::StartedProcess(*service).has_ended());
}

TEST(PowerWatchServiceWatch, AServiceThatIsGoneFailsTheStart) {
    // A process id beyond the kernel's limit names no process.
    const auto started = start_service_watch(4194305, [](int) { FAIL() << "nothing to watch"; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "the service that started this host is gone");
    // The message stays general, and the system's own reason is kept as its single cause.
    ASSERT_EQ(started.error().causes().size(), 1u);
    EXPECT_NE(started.error().causes()[0].find("No such process"), std::string::npos) << started.error().causes()[0];
}

}  // namespace
}  // namespace corvane::host
