#include "corvane/base/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/detail/parking.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "support/eventually.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;


TEST(Channel, DeliversInOrderAndEndsAfterTheLastSenderOnceDrained) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = channel<int>(8);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }
    // Both senders are gone, yet what they sent is still received first.
    auto received = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    }(rx));
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
    EXPECT_TRUE(rx.is_ended());
}

// Items that own what they carry (a picture's buffer, say) move through and are never copied;
// a receiver waiting when the last sender goes gets the end.
TEST(Channel, CarriesItemsThatCannotBeCopied) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
    auto received = rt.block_on([](Sender<std::unique_ptr<int>> tx,
                                   Receiver<std::unique_ptr<int>>& rx) -> asio::awaitable<std::vector<int>> {
        auto producer = spawn(co_await asio::this_coro::executor,
                              [](Sender<std::unique_ptr<int>> tx) -> asio::awaitable<void> {
                                  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
                                  co_await sleep_for(10ms);
                                  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
                                  co_await sleep_for(10ms);
                              }(std::move(tx)),
                              "producer");
        std::vector<int> out;
        while (auto item = co_await rx.recv()) out.push_back(**item);
        co_return out;
    }(std::move(tx), rx));
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
    EXPECT_TRUE(rx.is_ended());
}

TEST(Channel, BoundedTrySendRefusesWhenFull) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = channel<int>(1);
    auto result = rt.block_on([](Sender<int> tx, Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        auto producer = spawn(co_await asio::this_coro::executor,
                              [](Sender<int> tx) -> asio::awaitable<void> {
                                  for (int i = 0; i < 5; ++i) {
                                      const bool sent = co_await tx.send(i);
                                      EXPECT_TRUE(sent);
                                  }
                              }(std::move(tx)),
                              "producer");
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_await producer.join();
        co_return out;
    }(std::move(tx), rx));
    EXPECT_EQ(result, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneAndBlockedSendersWake) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto rx_holder = std::make_unique<Receiver<int>>(std::move(rx));
    auto sent = rt.block_on([](Sender<int>& tx, std::unique_ptr<Receiver<int>>& rx) -> asio::awaitable<bool> {
        auto blocked = tx.send(2);  // waits: the queue is full
        auto drop = spawn(co_await asio::this_coro::executor,
                          [](std::unique_ptr<Receiver<int>>& rx) -> asio::awaitable<void> {
                              rx.reset();
                              co_return;
                          }(rx),
                          "drop receiver");
        co_return co_await std::move(blocked);
    }(tx, rx_holder));
    EXPECT_FALSE(sent);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(3));
}

TEST(Channel, CloseRefusesNewItemsButDeliversQueuedOnes) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(7));
    rx.close();
    EXPECT_FALSE(tx.try_send(8));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rt.block_on(rx.recv()), 7);
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
}

TEST(Channel, ACancelledReceiveTakesNothing) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = channel<int>(4);
    auto timed_out = rt.block_on(with_timeout(1ms, rx.recv()));
    EXPECT_EQ(timed_out, std::nullopt);
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(rt.block_on(rx.recv()), 5);
}

TEST(Channel, ReceivingWithALimitGivesTheItemTheEndOrNothing) {
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = channel<int>(4);
    EXPECT_EQ(rt.block_on(rx.recv_for(1ms)), std::nullopt);
    ASSERT_TRUE(tx.try_send(3));
    EXPECT_EQ(rt.block_on(rx.recv_for(1ms)), std::optional<std::optional<int>>(3));
    // An item sent while the receiver waits ends the wait.
    std::thread late([&tx] {
        std::this_thread::sleep_for(20ms);
        (void)tx.try_send(4);
    });
    EXPECT_EQ(rt.block_on(rx.recv_for(10s)), std::optional<std::optional<int>>(4));
    late.join();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv_for(10s)), std::optional<std::optional<int>>(std::optional<int>()));
}

// Short waits that keep running out while items arrive from another thread: every item is
// received once, none is taken by a wait that ran out (as racing recv() against a timer does).
TEST(Channel, ItemsArrivingAsTheTimeRunsOutAreNeverLost) {
    constexpr int kItems = 5000;
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    auto [tx, rx] = unbounded_channel<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kItems; ++i) {
            (void)tx.try_send(i);
            std::this_thread::sleep_for(100us);
        }
    });
    const auto received = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            auto item = co_await rx.recv_for(100us);
            if (!item) continue;
            if (!*item) break;
            out.push_back(**item);
        }
        co_return out;
    }(rx));
    producer.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

TEST(Channel, ManyThreadsSendEveryItemExactlyOnce) {
    constexpr int kProducers = 4;
    constexpr int kItems = 10000;
    Runtime rt({.name = "test", .workers = 3});
    auto [tx, rx] = channel<int>(64);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < kItems; ++i) {
                while (!tx.try_send(p * kItems + i)) std::this_thread::yield();
            }
        });
    }
    { auto gone = std::move(tx); }
    auto seen = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen(kProducers * kItems, 0);
        while (auto v = co_await rx.recv()) ++seen[*v];
        co_return seen;
    }(rx));
    for (auto& p : producers) p.join();
    for (int count : seen) ASSERT_EQ(count, 1);
}

// A task that still waits when its runtime ends is dropped with it: its frame, and what the
// frame holds, is released rather than leaked.
TEST(Channel, ARuntimesEndReleasesTasksThatStillWait) {
    auto [tx, rx] = channel<int>(1);
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::atomic<bool> started{false};
    {
        Runtime rt({.name = "test", .workers = 1});
        rt.spawn([](Receiver<int> rx, std::shared_ptr<int>, std::atomic<bool>& started)
                     -> asio::awaitable<void> {
            started = true;
            co_await rx.recv();  // parks before the worker thread can stop
        }(std::move(rx), std::move(alive), started), "waiter");
        while (!started) std::this_thread::yield();
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(tx.is_closed());
}

// Holds one thread's waker between handing its waiter over and letting go of the waiter's
// executor, until the waiter's runtime has ended or its end waits for the waker.
class HeldWaker final : public detail::HandOverProbe {
public:
    HeldWaker(std::thread::id waker, const std::atomic<bool>& runtime_gone)
        : waker_(waker), runtime_gone_(runtime_gone) {
        detail::hand_over_probe.store(this);
    }
    ~HeldWaker() override { detail::hand_over_probe.store(nullptr); }
    HeldWaker(const HeldWaker&) = delete;
    HeldWaker& operator=(const HeldWaker&) = delete;

    void handed_over() override {
        if (std::this_thread::get_id() != waker_ || held.exchange(true)) return;
        released_in_time = test::eventually([this] { return end_waited.load() || runtime_gone_.load(); },
                                            std::chrono::seconds(20));
    }
    void end_waits() override { end_waited = true; }

    std::atomic<bool> held{false};
    std::atomic<bool> end_waited{false};
    std::atomic<bool> released_in_time{false};

private:
    const std::thread::id waker_;
    const std::atomic<bool>& runtime_gone_;
};

// Waits in a receive that only the end of the queue completes, telling `parked` once it waits.
asio::awaitable<void> wait_for_the_end(Receiver<int>& rx, std::atomic<bool>& parked) {
    // Runs on the task's strand, so only once the task has parked in the receive below.
    asio::post(co_await asio::this_coro::executor, [&parked] { parked = true; });
    const std::optional<int> item = co_await rx.recv();
    EXPECT_FALSE(item.has_value());
}

// The last sender goes on one thread while the receiver's runtime ends on another, its task woken
// by that sender: the waker, held after the hand-over, still has the waiter's executor, so the
// runtime's end waits for it rather than destroying the strand and the context under it.
TEST(Channel, AWokenRuntimeEndsOnlyOnceItsWakerHasLetGoOfItsExecutor) {
    struct Case {
        const char* shows;
        RuntimeFlavour flavour;
        bool task_ends_first;  // else the runtime ends as soon as the waker is held
    };
    const Case cases[] = {
        {"a thread's own runtime, its task woken to its end", RuntimeFlavour::CurrentThread, true},
        {"a multi-thread runtime, its task woken to its end", RuntimeFlavour::MultiThread, true},
        {"a multi-thread runtime shut down while its task is woken", RuntimeFlavour::MultiThread, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        auto [tx, rx] = channel<int>(1);
        std::atomic<bool> parked{false};
        std::atomic<bool> runtime_gone{false};
        HeldWaker probe(std::this_thread::get_id(), runtime_gone);
        // The receiver outlives the runtime, as a thread's own channel end does.
        std::thread owner([&, rx = std::move(rx)]() mutable {
            {
                Runtime rt({.flavour = c.flavour, .name = "test", .workers = 1});
                if (c.task_ends_first) {
                    rt.block_on(wait_for_the_end(rx, parked));
                } else {
                    rt.spawn(wait_for_the_end(rx, parked), "waiter");
                    test::eventually([&probe] { return probe.held.load(); }, std::chrono::seconds(20));
                }
            }
            runtime_gone = true;
        });
        const bool was_parked = test::eventually([&] { return parked.load(); }, std::chrono::seconds(20));
        { auto gone = std::move(tx); }
        owner.join();
        ASSERT_TRUE(was_parked) << "the receiving task never waited";
        EXPECT_TRUE(probe.held) << "the waker never handed the task over";
        EXPECT_TRUE(probe.released_in_time) << "neither the runtime ended nor did its end wait";
        EXPECT_TRUE(probe.end_waited) << "the runtime ended while its waker still held its executor";
    }
}

}  // namespace
}  // namespace corvane
