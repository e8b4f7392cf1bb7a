/*
 * Follows spawned tasks to their end and checks which TaskEnd the join reports: returned, failed
 * or aborted. Tasks that should be aborted wait for an hour or on a channel whose sender stays
 * alive, so only the abort can end them soon. TaskGroup is tested on the same terms, both when
 * stopped and when dropped.
 */
#include "corvane/base/task.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "corvane/base/channel.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

RuntimeOptions task_runtime_options() { return {.flavour = RuntimeFlavour::CurrentThread, .name = "test"}; }

TEST(Task, ReportsHowItEnded) {
    Runtime rt(task_runtime_options());
    auto returned = rt.spawn([]() -> asio::awaitable<void> { co_return; }(), "returns");
    auto failed = rt.spawn([]() -> asio::awaitable<void> {
        // Makes the task wait once, so the exception comes after a resumption. It must show as
        // Failed in the join and not be thrown there.
        co_await sleep_for(0ms);
        throw std::runtime_error("broken");
    }(), "throws");
    EXPECT_EQ(rt.block_on(returned.join()), TaskEnd::Returned);
    EXPECT_EQ(rt.block_on(failed.join()), TaskEnd::Failed);
    EXPECT_TRUE(returned.is_finished());
}

TEST(Task, AbortEndsTheWaitTheTaskIsIn) {
    Runtime rt({.name = "test", .workers = 2});
    auto [tx, rx] = channel<int>(1);
    // The receiver moves into the coroutine's frame, so it is destroyed with the task. The closed
    // sender checked below depends on that.
    auto waiter = rt.spawn([](Receiver<int> rx) -> asio::awaitable<void> {
        co_await rx.recv();
        ADD_FAILURE() << "the wait ended without a value";
    }(std::move(rx)), "waiter");
    waiter.abort();
    EXPECT_EQ(rt.block_on(waiter.join()), TaskEnd::Aborted);
    EXPECT_TRUE(tx.is_closed());  // the task's receiver went with it
    waiter.abort();               // a finished task ignores it
}

TEST(Task, AbortReachesATaskBeforeItsFirstWait) {
    Runtime rt(task_runtime_options());
    auto task = rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }(), "sleeper");
    // Called straight after the spawn, with no block_on between, so the abort must still count for
    // a task that may not have started.
    task.abort();
    EXPECT_EQ(rt.block_on(task.join()), TaskEnd::Aborted);
}

TEST(Task, AbortEndsAWaitOnEitherOfTwoOperations) {
    Runtime rt({.name = "test", .workers = 2});
    auto task = rt.spawn([]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The operator runs both sleeps at once and ends with the first, so the abort has to
        // cancel the two together.
        co_await (sleep_for(1h) || sleep_for(2h));
        ADD_FAILURE() << "the wait ended on its own";
    }(), "either");
    task.abort();
    EXPECT_EQ(rt.block_on(task.join()), TaskEnd::Aborted);
}

TEST(TaskGroup, StopEndsEveryTaskAndDroppingAbortsThem) {
    Runtime rt({.name = "test", .workers = 2});
    auto [tx, rx] = channel<int>(1);
    auto sleeper = [] { return sleep_for(1h); };
    TaskHandle kept = rt.spawn(sleeper(), "kept");
    {
        TaskGroup group;
        group.add(rt.spawn(sleeper(), "first"));
        // The group gets a copy of the handle. Both refer to the same task, which is why it can be
        // joined after the group is gone.
        group.add(kept);
        TaskHandle second = rt.spawn(sleeper(), "second");
        group.add(second);
        rt.block_on(group.stop());
        // No join comes first: stop itself must have waited until the task ended.
        EXPECT_TRUE(second.is_finished());
    }
    EXPECT_EQ(rt.block_on(kept.join()), TaskEnd::Aborted);

    // Declared outside the block so that the task can still be joined once the group's destructor
    // has aborted it.
    TaskHandle dropped;
    {
        TaskGroup group;
        dropped = rt.spawn([](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)), "dropped");
        group.add(dropped);
    }
    EXPECT_EQ(rt.block_on(dropped.join()), TaskEnd::Aborted);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Task, AJoinCanBeBoundedInTime) {
    Runtime rt(task_runtime_options());
    auto slow = rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }(), "slow");
    // An empty optional means that time ran out. Giving up this join leaves the handle usable, and
    // the second join below reports the end.
    EXPECT_EQ(rt.block_on(with_timeout(1ms, slow.join())), std::nullopt);
    EXPECT_FALSE(slow.is_finished());  // a bounded join does not abort the task
    slow.abort();
    EXPECT_EQ(rt.block_on(slow.join()), TaskEnd::Aborted);
}

}  // namespace
}  // namespace corvane
