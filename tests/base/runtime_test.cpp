/*
 * Runs coroutines on a Runtime, in both its worker-thread and its current-thread form, and checks
 * what block_on gives back. The first tests cover thread names, blocking jobs and wake-ups from a
 * foreign thread. The interval is then tested in two parts: its grid arithmetic on fixed times,
 * and real ticks, for which only statements that hold on a slow machine are made.
 */
#include "corvane/base/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/base/channel.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/base/timer.hpp"
#include "interval_grid.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Linux keeps at most 15 characters of a thread name and a terminating NUL, hence the 16 bytes. A
// longer name comes back cut: corvane-link-blocking reads as corvane-link-bl.
std::string system_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Runtime, WorkerAndBlockingThreadsCarryTheirNames) {
    Runtime rt({.name = "corvane-link", .workers = 2});
    // The coroutine lambda takes the runtime as a parameter instead of capturing it. Parameters
    // are kept in the coroutine's frame, while captures live in the lambda object, which may be
    // gone when the coroutine resumes.
    auto names = rt.block_on([](Runtime& rt) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> names{current_thread_name(), system_thread_name()};
        // Runs on the blocking thread, so both names are read there and not on the worker.
        auto names_here = [] { return std::vector<std::string>{current_thread_name(), system_thread_name()}; };
        auto blocking = co_await rt.spawn_blocking(names_here);
        names.insert(names.end(), blocking.begin(), blocking.end());
        co_return names;
    }(rt));
    EXPECT_EQ(names, (std::vector<std::string>{"corvane-link", "corvane-link", "corvane-link-blocking",
                                               "corvane-link-bl"}));
}

TEST(Runtime, BlockingJobsGiveResultsAndExceptions) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    EXPECT_EQ(rt.block_on(rt.spawn_blocking([] { return 6 * 7; })), 42);
    // The exception is thrown on a blocking thread and must come out of block_on on the calling
    // thread.
    EXPECT_THROW(rt.block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("no"); })),
                 std::runtime_error);
}

TEST(Runtime, BlockingJobsDoNotWaitForEachOther) {
    Runtime rt({.name = "test", .workers = 1});
    auto [tx, rx] = channel<int>(1);
    // The first job blocks until the second has run: a fixed single blocking thread would hang.
    auto both = rt.block_on([](Runtime& rt, Sender<int> tx, Receiver<int> rx) -> asio::awaitable<int> {
        auto first = spawn(co_await asio::this_coro::executor,
                           [](Runtime& rt, Receiver<int> rx) -> asio::awaitable<void> {
                               // Holds its blocking thread without a pause until the value
                               // arrives. Taking the receiver by reference works because the
                               // coroutine that owns it stays suspended in the co_await below
                               // until this job returns.
                               auto wait_for_the_second = [&rx] {
                                   while (!rx.try_recv()) std::this_thread::yield();
                               };
                               co_await rt.spawn_blocking(wait_for_the_second);
                           }(rt, std::move(rx)),
                           "first");
        // The value is sent from a second blocking job, which must get a thread while the first
        // job still occupies its own.
        auto send_one = [&tx] { tx.try_send(1); };
        co_await rt.spawn_blocking(send_one);
        // Reached only after the second job has run; the join then proves that the first one saw
        // the value and ended.
        co_await first.join();
        co_return 2;
    }(rt, std::move(tx), std::move(rx)));
    EXPECT_EQ(both, 2);
}

TEST(Runtime, CurrentThreadWaitsForWakeUpsFromOtherThreads) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = channel<int>(1);
    std::thread sender([tx = std::move(tx)]() mutable {
        // The pause gives block_on time to go to sleep first, so the send has to wake it from
        // outside the runtime.
        std::this_thread::sleep_for(5ms);
        tx.try_send(9);
    });
    EXPECT_EQ(rt.block_on(rx.recv()), 9);
    // A std::thread that is still joinable when destroyed ends the program.
    sender.join();
}

constexpr auto kPeriod = 10ms;

// The grid arithmetic, at times given rather than read: a busy machine cannot move them.
TEST(RuntimeInterval, NextTickIsTheNextOnTheGridAheadOfNow) {
    const Clock::time_point due{std::chrono::seconds(100)};
    // The next tick lies strictly after the time of taking. With a 10 ms period, a tick taken 35
    // ms after it was due is followed by the one at 40 ms; taken at exactly 40 ms, it is followed
    // by the one at 50 ms.
    const struct {
        const char* name;
        Clock::duration taken_after;
        Clock::duration next_after;
    } cases[] = {
        {"taken on time", 0ms, kPeriod},
        {"taken late, before the next", kPeriod - 1ms, kPeriod},
        {"taken as the next falls due", kPeriod, 2 * kPeriod},
        {"three missed, skipped", 3 * kPeriod + kPeriod / 2, 4 * kPeriod},
        {"exactly on a later tick", 4 * kPeriod, 5 * kPeriod},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_tick_after(due, kPeriod, due + c.taken_after) - due, c.next_after) << c.name;
    }
}

// The ticks themselves: on the grid, a missed one given at once and the rest skipped. Only
// what holds however late the runtime gets to run is checked.
TEST(RuntimeInterval, SkipsMissedTicksAndStaysOnItsGrid) {
    // A tick's value is the time it was due, not the time it was taken. With the first at 0 ms and
    // a busy spell of at least 35 ms, the second tick reads 10 ms and the third 40 ms or later.
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    const auto start = Clock::now();
    Clock::time_point busy_until;
    auto ticks = rt.block_on([](Clock::time_point start, Clock::time_point& busy_until)
                                 -> asio::awaitable<std::vector<Clock::time_point>> {
        Interval interval(kPeriod, start);
        std::vector<Clock::time_point> ticks;
        ticks.push_back(co_await interval.tick());
        std::this_thread::sleep_for(3 * kPeriod + kPeriod / 2);  // busy: misses three ticks
        // Read after the sleep, since a sleep may last longer than asked; the checks below compare
        // with the real end of the busy time.
        busy_until = Clock::now();
        ticks.push_back(co_await interval.tick());  // late, at once
        ticks.push_back(co_await interval.tick());  // back on the grid, ahead of the busy time
        co_return ticks;
    }(start, busy_until));
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_EQ(ticks[0], start);
    EXPECT_GT(ticks[1], ticks[0]);
    EXPECT_LE(ticks[1], busy_until) << "the missed tick is given, not waited for";
    EXPECT_GT(ticks[2], busy_until) << "the ones missed after it are skipped";
    // Every tick must lie a whole number of periods from the start, so lateness never shifts the
    // grid.
    for (const auto tick : ticks) EXPECT_EQ((tick - start) % kPeriod, Clock::duration::zero());
}

}  // namespace
}  // namespace corvane
