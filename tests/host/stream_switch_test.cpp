/*
 * Tests a mailbox that hands numbered tickets to requesters and passes the newest one, with the
 * gathered request bits, to a pipeline. The first test plays scripted steps on one thread, where
 * order alone decides the results. The next ones use extra threads to see who sleeps and what
 * wakes them. The last one runs many requesters against one pipeline, with a time limit that turns
 * a lost wake-up into a failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "video/stream_switch.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// A guard against a lost wake-up hanging the test program: waits that must end are given this
// long before the test fails instead.
constexpr auto kHangLimit = 60s;

// One step on a mailbox, with what it must give.
struct Step {
    enum class Op { Request, Take, AddFlags, Finish, Close, Done, Superseded, Pending, Latest } op;
    std::uint64_t value = 0;  // bits for Request and AddFlags, a ticket for Finish, Done, Superseded
    SwitchOutcome outcome = SwitchOutcome::Failed;
    std::uint64_t expect = 0;  // the ticket of Request, the number of Latest, 0 or 1 for the bools
    SwitchRequest taken = SwitchClosed{};
};

// The helpers fill Step by position, so they depend on the order of its fields.
Step request(std::uint32_t bits, std::uint64_t ticket) { return {Step::Op::Request, bits, {}, ticket}; }
Step take(std::uint64_t ticket, bool rebuild, bool send_stream, bool send_displays) {
    return {Step::Op::Take, 0, {}, 0, SwitchTicket{ticket, rebuild, send_stream, send_displays}};
}
Step take_closed() { return {Step::Op::Take}; }
Step add_flags(std::uint32_t bits) { return {Step::Op::AddFlags, bits}; }
Step finish(std::uint64_t ticket, SwitchOutcome outcome) { return {Step::Op::Finish, ticket, outcome}; }
Step close() { return {Step::Op::Close}; }
Step done(std::uint64_t ticket, bool result) { return {Step::Op::Done, ticket, {}, result}; }
Step superseded(std::uint64_t ticket, bool result) { return {Step::Op::Superseded, ticket, {}, result}; }
Step pending(bool result) { return {Step::Op::Pending, 0, {}, result}; }
Step latest(std::uint64_t ticket) { return {Step::Op::Latest, 0, {}, ticket}; }

constexpr auto Succeeded = SwitchOutcome::Succeeded;
constexpr auto Failed = SwitchOutcome::Failed;
constexpr auto NoRebuild = SwitchOutcome::NoRebuild;

// Steps that would block are only ever asked when they return at once, so one thread drives them.
void run_steps(const char* what, const std::vector<Step>& steps) {
    // Each case gets a new mailbox, so its tickets count from 1 again.
    StreamSwitch mailbox;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        const auto where = ::testing::Message() << what << ", step " << i + 1;
        switch (s.op) {
        case Step::Op::Request:
            EXPECT_EQ(mailbox.request_switch(static_cast<std::uint32_t>(s.value)), s.expect) << where;
            break;
        case Step::Op::Take:
            // There is no time limit on this wait. A script may take only while a ticket is
            // unfinished or after the close; otherwise the one thread sleeps for good.
            EXPECT_EQ(mailbox.wait_switch_request(), s.taken) << where;
            break;
        case Step::Op::AddFlags:
            mailbox.add_switch_flags(static_cast<std::uint32_t>(s.value));
            break;
        case Step::Op::Finish:
            mailbox.finish_switch(s.value, s.outcome);
            break;
        case Step::Op::Close:
            mailbox.close_switch();
            break;
        case Step::Op::Done:
            EXPECT_EQ(mailbox.wait_switch_done(s.value), s.expect == 1) << where;
            break;
        case Step::Op::Superseded:
            EXPECT_EQ(mailbox.switch_superseded(s.value), s.expect == 1) << where;
            break;
        case Step::Op::Pending:
            EXPECT_EQ(mailbox.switch_pending(), s.expect == 1) << where;
            break;
        case Step::Op::Latest:
            EXPECT_EQ(mailbox.latest_switch(), s.expect) << where;
            break;
        }
    }
}

// The mailbox keeps one outcome for all tickets, not one for each. Finishing ticket 2 therefore
// also ends the wait for ticket 1 with the same result, and a later finish of ticket 1 with Failed
// makes ticket 2 report false, although the highest finished number stays 2. NoRebuild leaves the
// stored outcome as it was.
TEST(StreamSwitch, CasesOfOneThread) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Bit 0 asks for a rebuild, bit 8 for the stream and bit 16 for the displays: 0x101 merged
    // with 0x10000 gives 0x10101, so one take returns all three as true. Superseding compares a
    // ticket with the newest rebuild request: after rebuild 1, displays 2 and an empty 3, ticket 1
    // still stands; rebuild 4 then supersedes 1 and 3 but not itself. After the close even ticket
    // 99, which was never handed out, counts as superseded.
    const Case cases[] = {
        {"a new mailbox: ticket 0 is done at once with no success",
         {latest(0), pending(false), done(0, false), superseded(0, false)}},
        {"ticket 0 reports the last rebuild's outcome",
         {request(SWITCH_REBUILD, 1), take(1, true, false, false), finish(1, Succeeded), done(0, true)}},
        {"two requests before the pipeline wakes merge into the newest ticket",
         {request(0x101, 1), request(0x10000, 2), pending(true), latest(2), take(2, true, true, true),
          pending(true), finish(2, Succeeded), pending(false), done(1, true), done(2, true)}},
        {"the flags are cleared when taken",
         {request(0x10101, 1), take(1, true, true, true), request(0, 2), take(2, false, false, false),
          finish(2, NoRebuild)}},
        {"a request with no bits keeps a successful rebuild's outcome",
         {request(SWITCH_REBUILD, 1), take(1, true, false, false), finish(1, Succeeded), request(0, 2),
          take(2, false, false, false), finish(2, NoRebuild), done(2, true)}},
        {"a request with no bits keeps a failed rebuild's outcome",
         {request(SWITCH_REBUILD, 1), take(1, true, false, false), finish(1, Failed), request(0, 2),
          take(2, false, false, false), finish(2, NoRebuild), done(2, false), done(1, false)}},
        {"the display list alone is no rebuild",
         {request(SWITCH_SEND_DISPLAYS, 1), take(1, false, false, true), finish(1, NoRebuild), done(1, false),
          superseded(0, false)}},
        {"bits other than 0, 8 and 16 are ignored",
         {request(0xFEFEFE, 1), take(1, false, false, false), superseded(0, false)}},
        {"a superseded rebuild carries its bits to the newer ticket",
         {request(0x10101, 1), take(1, true, true, true), request(SWITCH_REBUILD, 2), superseded(1, true),
          add_flags(0x10101), pending(true), take(2, true, true, true), finish(2, Succeeded), done(1, true),
          done(2, true)}},
        {"add_switch_flags hands out no ticket",
         {add_flags(0x10101), latest(0), pending(false), request(0, 1), take(1, true, true, true)}},
        {"only a later rebuild supersedes a ticket",
         {request(SWITCH_REBUILD, 1), superseded(1, false), request(SWITCH_SEND_DISPLAYS, 2), request(0, 3),
          superseded(1, false), request(0x101, 4), superseded(1, true), superseded(3, true), superseded(4, false)}},
        {"finishing an older ticket keeps the highest but stores the outcome",
         {request(1, 1), request(1, 2), take(2, true, false, false), finish(2, Succeeded), finish(1, Failed),
          pending(false), done(2, false)}},
        {"close: Closed even with an unfinished ticket, whose wait ends with false",
         {request(SWITCH_REBUILD, 1), close(), take_closed(), done(1, false), superseded(0, true),
          superseded(99, true), pending(true)}},
        {"a ticket handed out after the close is never finished",
         {close(), request(SWITCH_REBUILD, 1), done(1, false), take_closed()}},
        {"after the close a finished ticket still reports its outcome",
         {request(SWITCH_REBUILD, 1), take(1, true, false, false), finish(1, Succeeded), close(), close(),
          done(1, true), done(2, false), take_closed()}},
    };
    for (const auto& c : cases) run_steps(c.what, c.steps);
}

// Runs a blocking call on a thread of its own.
template <class Call>
auto on_thread(Call call) {
    // launch::async forces a real thread; a deferred call would make wait_for report neither ready
    // nor timeout. The future waits for its call when destroyed, so a mailbox must be declared
    // before the futures that use it.
    return std::async(std::launch::async, std::move(call));
}

TEST(StreamSwitch, WaitersSleepUntilTheirTicketIsFinished) {
    StreamSwitch mailbox;
    const auto first = mailbox.request_switch(SWITCH_REBUILD);
    const auto second = mailbox.request_switch(0x101);
    auto first_waiter = on_thread([&] { return mailbox.wait_switch_done(first); });
    auto second_waiter = on_thread([&] { return mailbox.wait_switch_done(second); });

    mailbox.finish_switch(first, Succeeded);
    ASSERT_EQ(first_waiter.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_TRUE(first_waiter.get());
    // Woken by that finish too, the second waiter looks again and goes back to sleep.
    EXPECT_EQ(second_waiter.wait_for(50ms), std::future_status::timeout);

    // This comes after first_waiter.get() because the outcome is shared: a first waiter still on
    // its way would otherwise read Failed.
    mailbox.finish_switch(second, Failed);
    ASSERT_EQ(second_waiter.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_FALSE(second_waiter.get());
}

TEST(StreamSwitch, ThePipelineSleepsUntilARequestAndCloseReleasesEveryone) {
    StreamSwitch mailbox;
    auto pipeline = on_thread([&] { return mailbox.wait_switch_request(); });
    // A slow machine can let this check pass before the thread has even started, but it cannot
    // make it fail wrongly.
    EXPECT_EQ(pipeline.wait_for(50ms), std::future_status::timeout);
    mailbox.request_switch(0x101);
    ASSERT_EQ(pipeline.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(pipeline.get(), SwitchRequest(SwitchTicket{1, true, true, false}));

    auto waiter = on_thread([&] { return mailbox.wait_switch_done(1); });
    auto next_take = on_thread([&] {
        // Ticket 1 is taken and unfinished, so this take returns at once with it again.
        return mailbox.wait_switch_request();
    });
    ASSERT_EQ(next_take.wait_for(kHangLimit), std::future_status::ready);
    // The number is the same, but the first take cleared the bits, so all three are false now.
    EXPECT_EQ(next_take.get(), SwitchRequest(SwitchTicket{1, false, false, false}));

    mailbox.close_switch();
    ASSERT_EQ(waiter.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    auto after_close = on_thread([&] { return mailbox.wait_switch_request(); });
    ASSERT_EQ(after_close.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(after_close.get(), SwitchRequest(SwitchClosed{}));
}

// Requesters on several threads against a pipeline that sometimes gives up a build for a newer
// ticket. A lost wake-up leaves a requester or the pipeline asleep for good; the watchdog then
// closes the mailbox (which releases every sleeper) and the test fails.
TEST(StreamSwitch, ManyRequestersLoseNoWakeUp) {
    constexpr int kRequesters = 6;
    constexpr int kRounds = 3000;
    StreamSwitch mailbox;
    // Requested before the threads start, so it is ticket 1 and surely a rebuild. Its success
    // fills the shared outcome; without it, a requester whose first request has no rebuild bit
    // could read the initial false.
    const auto opening = mailbox.request_switch(SWITCH_REBUILD);

    std::thread pipeline([&] {
        std::minstd_rand random(7);
        for (;;) {
            const auto request = mailbox.wait_switch_request();
            if (std::holds_alternative<SwitchClosed>(request)) return;
            const auto taken = std::get<SwitchTicket>(request);
            // About one in four rebuilds asks whether it is outdated. The opening ticket is left
            // out, so it is finished with success before the requesters start.
            if (taken.rebuild && taken.ticket != opening && random() % 4 == 0 &&
                mailbox.switch_superseded(taken.ticket)) {
                const std::uint32_t bits = SWITCH_REBUILD | (taken.send_stream ? SWITCH_SEND_STREAM : 0) |
                                           (taken.send_displays ? SWITCH_SEND_DISPLAYS : 0);
                // The take cleared these bits, so they are put back for the newer ticket to carry.
                // Without that, the stream or display wish of the dropped ticket would be lost.
                mailbox.add_switch_flags(bits);
                // No finish here: a newer ticket is waiting, so the next take returns at once, and
                // finishing that one releases the waiters of the dropped one too.
                continue;
            }
            mailbox.finish_switch(taken.ticket, taken.rebuild ? Succeeded : NoRebuild);
        }
    });
    ASSERT_TRUE(mailbox.wait_switch_done(opening));

    std::mutex mutex;
    std::condition_variable all_done;
    int finished_requesters = 0;
    std::atomic<int> succeeded{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> requesters;
    for (int r = 0; r < kRequesters; ++r) {
        requesters.emplace_back([&, r] {
            constexpr std::uint32_t kBits[] = {0, SWITCH_REBUILD, 0x101, SWITCH_SEND_DISPLAYS, 0x10101};
            std::minstd_rand random(static_cast<unsigned>(r + 1));
            for (int i = 0; i < kRounds; ++i) {
                const auto ticket = mailbox.request_switch(kBits[random() % 5]);
                // Every rebuild succeeds, so a waiter released by a finish always sees success;
                // only the watchdog's close gives false.
                (mailbox.wait_switch_done(ticket) ? succeeded : failed) += 1;
            }
            // Counting under the mutex keeps the change from falling between the watchdog's test
            // and its sleep, where the notification would be missed.
            const std::lock_guard guard(mutex);
            finished_requesters += 1;
            all_done.notify_one();
        });
    }

    bool hung = false;
    {
        // The inner scope gives the mutex back before the joins below; a requester released by the
        // close needs it to count itself, and would otherwise never end.
        std::unique_lock guard(mutex);
        hung = !all_done.wait_for(guard, kHangLimit, [&] { return finished_requesters == kRequesters; });
    }
    // The pipeline leaves its loop only on Closed, so this must come before its join. In a good
    // run no requester is waiting any more, so the close turns no success into a failure.
    mailbox.close_switch();
    for (auto& t : requesters) t.join();
    pipeline.join();

    EXPECT_FALSE(hung) << "a wake-up was lost";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(succeeded.load(), kRequesters * kRounds);
    // The close does not clear this by itself; it is false because the requester of the last
    // ticket waited until that was finished.
    EXPECT_FALSE(mailbox.switch_pending());
}

}  // namespace
}  // namespace corvane::host
