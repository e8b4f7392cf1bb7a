#pragma once

// The one waiting mechanism under the channels, cells and the mutex of the async toolkit.
//
// A primitive keeps its state behind one std::mutex (the guard) and, per kind of wait, a
// WaitQueue. An asynchronous wait first asks the primitive, under the guard, whether it can
// finish at once; if not, the operation parks on the queue until the primitive completes it
// (under the guard) or the operation's cancellation slot fires. Handlers always run through
// their associated executor, never inside the call that completes them.
//
// Parked operations are also listed with a service of their executor's execution context: when
// the context shuts down, the service destroys them unrun (as Asio does with its own pending
// operations), which releases the coroutine frames that wait on them.
//
// A waker is often another thread than its waiter's. Once it has handed the waiter to the
// waiter's executor, the waiter may run, end its task and end its context while the waker is
// still inside that executor (Asio signals the context's threads after queueing, and the waker's
// copy of the executor still shares the strand and counts as the context's work). So the
// service counts the hand-overs under way, and the context's end waits for them: they are a few
// instructions long and take only the executor's own short locks, which the ending thread does
// not hold while it waits.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corvane/base/asio.hpp"

namespace corvane::detail {

class ParkingService;
class WaitList;

class Parked {
public:
    virtual ~Parked() = default;
    // Destroys the operation without running its handler: its execution context is ending.
    virtual void discard() noexcept = 0;

    // The primitive's guard; held by the operation so that the primitive outlives its waiters.
    std::shared_ptr<std::mutex> guard;
    // Guarded by `guard`: where the operation is parked, both null once it is not.
    WaitList* list = nullptr;
    ParkingService* service = nullptr;
    Parked* prev = nullptr;
    Parked* next = nullptr;
    // Guarded by the service's own mutex.
    Parked* service_prev = nullptr;
    Parked* service_next = nullptr;
};

// First-in first-out list of parked operations; guarded by the owning primitive's guard.
class WaitList {
public:
    bool empty() const { return head_ == nullptr; }
    Parked* front() const { return head_; }
    void push_back(Parked* op);
    void remove(Parked* op);

private:
    Parked* head_ = nullptr;
    Parked* tail_ = nullptr;
};

// For tests: sees the two sides of a hand-over, to hold a waker inside one while its waiter's
// context ends.
class HandOverProbe {
public:
    virtual ~HandOverProbe() = default;
    // On the waker's thread, after the waiter may run and before the waker lets go of its executor.
    virtual void handed_over() = 0;
    // On the thread that ends a context, each time it finds a hand-over still under way.
    virtual void end_waits() = 0;
};

// Set only while no hand-over is under way; null outside tests.
inline std::atomic<HandOverProbe*> hand_over_probe{nullptr};

class ParkingService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ParkingService(asio::execution_context& context);

    // Both are called with the operation's guard held (guard first, then the service's mutex).
    void add(Parked* op);
    void remove(Parked* op);
    // Removes the operation, which is about to be handed to its executor, and counts the
    // hand-over until end_hand_over: the context does not end in between.
    void begin_hand_over(Parked* op);
    // The waker's last touch of this service (and of the context) in a hand-over.
    void end_hand_over() { handing_over_.fetch_sub(1, std::memory_order_release); }

private:
    void shutdown() override;
    void unlink(Parked* op);

    std::mutex mutex_;
    Parked* head_ = nullptr;
    std::atomic<std::size_t> handing_over_{0};
};

template <class Stash, class... Results>
class ParkedOp : public Parked {
public:
    // What the waiter brings along, such as the value a blocked sender offers.
    Stash stash{};
    // With the guard held: unparks the operation and schedules its handler with these results.
    virtual void complete(error_code ec, Results... results) = 0;
};

template <class Stash, class... Results>
class WaitQueue {
public:
    using Op = ParkedOp<Stash, Results...>;

    bool empty() const { return list_.empty(); }
    Op* front() const { return static_cast<Op*>(list_.front()); }
    WaitList& list() { return list_; }

    // With the guard held: completes every waiter with copies of the same results.
    void complete_all(const Results&... results) {
        while (Op* op = front()) op->complete({}, results...);
    }

    // The same with results made afresh for each waiter, for results that cannot be copied.
    template <class Make>
    void complete_each(const Make& make) {
        while (Op* op = front()) op->complete({}, make());
    }

private:
    WaitList list_;
};

template <class Handler, class Stash, class... Results>
class ParkedHandler final : public ParkedOp<Stash, Results...> {
    using HandlerExecutor = asio::associated_executor_t<Handler, asio::system_executor>;
    using WorkExecutor = std::decay_t<
        typename asio::prefer_result<HandlerExecutor, asio::execution::outstanding_work_t::tracked_t>::type>;
    using Slot = asio::associated_cancellation_slot_t<Handler>;

public:
    ParkedHandler(Handler handler, std::shared_ptr<std::mutex> guard)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)),
          slot_(asio::get_associated_cancellation_slot(handler_)) {
        this->guard = std::move(guard);
    }

    // With the guard held.
    void park(WaitList& list) {
        auto& service =
            asio::use_service<ParkingService>(asio::query(work_, asio::execution::context));
        list.push_back(this);
        this->list = &list;
        service.add(this);
        this->service = &service;
        if (slot_.is_connected()) {
            slot_.assign([this](asio::cancellation_type type) { cancel(type); });
        }
    }

    void complete(error_code ec, Results... results) override {
        if (this->list != nullptr) {
            this->list->remove(this);
            this->list = nullptr;
        }
        // Null when the operation completes in its own initiation, on the thread that waits.
        ParkingService* const service = std::exchange(this->service, nullptr);
        if (service != nullptr) service->begin_hand_over(this);
        results_.emplace(ec, std::move(results)...);
        hand_over();
        // The operation may be gone by now: only the service, which waits for this, is touched.
        if (service != nullptr) service->end_hand_over();
    }

    void discard() noexcept override {
        if (slot_.is_connected()) slot_.clear();
        delete this;
    }

private:
    // Every copy of the executor made here is gone when this returns.
    void hand_over() {
        // A continuation: completed from one of the runtime's threads, the waiter runs on that
        // thread next instead of waking another one.
        const auto executor = asio::prefer(work_, asio::execution::blocking.never,
                                           asio::execution::relationship.continuation);
        executor.execute(Invoker{this});
        if (HandOverProbe* probe = hand_over_probe.load(std::memory_order_acquire)) {
            probe->handed_over();
        }
    }

    // Owns the operation between its completion and the run of its handler; destroyed unrun
    // (the context is ending), it discards the operation.
    struct Invoker {
        ParkedHandler* op;
        explicit Invoker(ParkedHandler* op) : op(op) {}
        Invoker(Invoker&& other) noexcept : op(std::exchange(other.op, nullptr)) {}
        Invoker& operator=(Invoker&&) = delete;
        ~Invoker() {
            if (op != nullptr) op->discard();
        }
        void operator()() { std::exchange(op, nullptr)->invoke(); }
    };

    // Runs on the handler's executor, where the slot is also emitted, so clearing it is safe.
    void invoke() {
        if (slot_.is_connected()) slot_.clear();
        Handler handler = std::move(handler_);
        WorkExecutor work = std::move(work_);
        auto results = std::move(*results_);
        delete this;
        std::apply(std::move(handler), std::move(results));
    }

    void cancel(asio::cancellation_type type) {
        constexpr auto handled = asio::cancellation_type::terminal |
                                 asio::cancellation_type::partial | asio::cancellation_type::total;
        if ((type & handled) == asio::cancellation_type::none) return;
        const std::shared_ptr<std::mutex> guard = this->guard;
        std::lock_guard lock(*guard);
        if (this->list == nullptr) return;  // already completed; its handler is on its way
        complete(asio::error::operation_aborted, Results{}...);
    }

    Handler handler_;
    WorkExecutor work_;
    Slot slot_;
    std::optional<std::tuple<error_code, Results...>> results_;
};

// The guard of a primitive whose state has a `mutex` member; it shares the state's ownership.
template <class State>
std::shared_ptr<std::mutex> guard_of(const std::shared_ptr<State>& state) {
    return std::shared_ptr<std::mutex>(state, &state->mutex);
}

// Starts an asynchronous wait of signature void(error_code, Results...) on `queue`, which `guard`
// protects. Under the guard, `try_now(stash)` gives the results at once (an optional tuple of
// error_code and Results...) or nothing, in which case the operation parks with `stash`.
// Cancellation completes a parked operation with operation_aborted and default Results.
template <class Stash, class... Results, class TryNow, class Token>
auto async_park(std::shared_ptr<std::mutex> guard, WaitQueue<Stash, Results...>& queue, Stash stash,
                TryNow try_now, Token&& token) {
    return asio::async_initiate<Token, void(error_code, Results...)>(
        [](auto handler, std::shared_ptr<std::mutex> guard, WaitQueue<Stash, Results...>* queue,
           Stash stash, TryNow try_now) {
            using Op = ParkedHandler<std::decay_t<decltype(handler)>, Stash, Results...>;
            auto op = std::make_unique<Op>(std::move(handler), guard);
            std::lock_guard lock(*guard);
            if (auto now = try_now(stash)) {
                std::apply([&op](auto&&... r) { op.release()->complete(std::move(r)...); },
                           std::move(*now));
                return;
            }
            op->stash = std::move(stash);
            op.release()->park(queue->list());
        },
        token, std::move(guard), &queue, std::move(stash), std::move(try_now));
}

}  // namespace corvane::detail
