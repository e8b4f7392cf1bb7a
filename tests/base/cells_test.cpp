// Watch cells, one-shot replies, set-once cells and the async mutex.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/async_mutex.hpp"
#include "corvane/base/oneshot.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/set_once.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/base/watch.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

RuntimeOptions current_thread() { return {.flavour = RuntimeFlavour::CurrentThread, .name = "test"}; }

TEST(CellsWatch, ReadersSeeTheLatestValueAndChangesCoalesce) {
    Runtime rt(current_thread());
    auto [tx, rx] = watch(0);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rt.block_on(rx.changed()));  // one wake-up for both sends
    EXPECT_EQ(rx.get(), 2);
    EXPECT_FALSE(rx.has_changed());
    // changed() has already marked 2 as seen, so this wait runs out. The nullopt means that time
    // ran out; a finished changed() would give a bool instead.
    EXPECT_EQ(rt.block_on(with_timeout(1ms, rx.changed())), std::nullopt);
}

TEST(CellsWatch, AWaitingReaderWakesOnSendAndSeesTheWritersEnd) {
    Runtime rt(current_thread());
    auto [tx, rx] = watch(std::string("relay"));
    auto log = rt.block_on([](WatchSender<std::string> tx, WatchReceiver<std::string> rx)
                               -> asio::awaitable<std::vector<std::string>> {
        // The writer's lambda captures nothing and takes `tx` as a parameter: parameters live in
        // the coroutine frame, while captures would go with the lambda object at the end of this
        // statement, before the spawned task is done.
        spawn(co_await asio::this_coro::executor,
              [](WatchSender<std::string> tx) -> asio::awaitable<void> {
                  tx.send("direct");
                  // The pause lets the reader log `direct` first; two sends in a row would
                  // coalesce and leave only `relay` in the log.
                  co_await sleep_for(1ms);
                  tx.send("relay");
              }(std::move(tx)),
              "writer");
        // The loop ends when the writer's task finishes and the only sender, held in its frame, is
        // destroyed: changed() then gives false. The starting `relay` is not logged, as it does
        // not count as a change.
        std::vector<std::string> log;
        while (co_await rx.changed()) log.push_back(rx.get());
        co_return log;
    }(std::move(tx), std::move(rx)));
    EXPECT_EQ(log, (std::vector<std::string>{"direct", "relay"}));
}

TEST(CellsWatch, CountsReadersAndTheWriterCanWaitForTheLastToGo) {
    Runtime rt(current_thread());
    auto [tx, rx] = watch(false);
    auto second = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_TRUE(tx.send(true));
    auto waited = rt.block_on([](WatchSender<bool>& tx, WatchReceiver<bool>& second) -> asio::awaitable<bool> {
        spawn(co_await asio::this_coro::executor,
              []([[maybe_unused]] WatchReceiver<bool> last) -> asio::awaitable<void> {
                  co_await sleep_for(1ms);  // `last` goes when this task ends
              }(std::move(second)),
              "last reader");
        // closed() completes once `last` is destroyed, after at least 1 ms; the 5 s limit turns a
        // missed wake-up into a failure rather than a hang.
        co_return co_await finishes_within(5s, tx.closed());
    }(tx, second));
    EXPECT_TRUE(waited);
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(false));
}

TEST(CellsOneShot, DeliversOneValueOrReportsTheSendersEnd) {
    Runtime rt(current_thread());
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_TRUE(tx.send(4));
        // The pair carries one value in its whole life, so the second send is refused and recv()
        // still gives 4.
        EXPECT_FALSE(tx.send(5));
        EXPECT_EQ(rt.block_on(rx.recv()), 4);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(CellsSetOnce, KeepsTheFirstValueAndWakesWaiters) {
    Runtime rt(current_thread());
    SetOnce<std::string> cell;
    EXPECT_EQ(cell.get(), std::nullopt);
    // The cell is passed by value to both coroutines, and the copies share one state: the setter's
    // value reaches the waiter and, below, the test's own `cell`.
    auto value = rt.block_on([](SetOnce<std::string> cell) -> asio::awaitable<std::string> {
        spawn(co_await asio::this_coro::executor,
              [](SetOnce<std::string> cell) -> asio::awaitable<void> {
                  EXPECT_TRUE(cell.set("timed_out"));
                  co_return;
              }(cell),
              "setter");
        co_return co_await cell.wait();
    }(cell));
    EXPECT_EQ(value, "timed_out");
    EXPECT_FALSE(cell.set("closed"));
    EXPECT_EQ(cell.get(), "timed_out");
    // A wait begun after the set still finishes, and the refused `closed` has left the first value
    // in place.
    EXPECT_EQ(rt.block_on(cell.wait()), "timed_out");
}

// Three writers each write their whole message while holding the lock, with waits in between;
// the lock keeps the messages apart and hands itself over in the order it was asked for.
TEST(CellsAsyncMutex, KeepsHoldersApartAndServesWaitersInOrder) {
    Runtime rt(current_thread());
    AsyncMutex mutex;
    auto out = rt.block_on([](AsyncMutex mutex) -> asio::awaitable<std::string> {
        auto out = std::make_shared<std::string>();
        std::vector<TaskHandle> writers;
        for (char c : std::string("abc")) {
            writers.push_back(spawn(co_await asio::this_coro::executor,
                                    [](AsyncMutex mutex, std::shared_ptr<std::string> out, char c)
                                        -> asio::awaitable<void> {
                                        // The guard lives in the coroutine frame, so the lock
                                        // stays held across each sleep and is released when the
                                        // writer ends.
                                        auto guard = co_await mutex.lock();
                                        for (int i = 0; i < 3; ++i) {
                                            out->push_back(c);
                                            // Gives the other writers a chance to run between
                                            // letters; without the lock the letters could mix, as
                                            // in `abcabcabc`.
                                            co_await sleep_for(100us);
                                        }
                                    }(mutex, out, c),
                                    "writer"));
        }
        for (auto& w : writers) co_await w.join();
        co_return *out;
    }(mutex));
    EXPECT_EQ(out, "aaabbbccc");
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(CellsAsyncMutex, ACancelledWaiterNeverHoldsTheLock) {
    Runtime rt(current_thread());
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(rt.block_on(with_timeout(1ms, mutex.lock())), std::nullopt);
    held.reset();
    // Had the timed-out waiter kept its place, releasing `held` could have handed it the lock, and
    // this try_lock() would fail.
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace corvane
