#include "corvane/base/detail/parking.hpp"

#include <thread>

namespace corvane::detail {

void WaitList::push_back(Parked* op) {
    op->prev = tail_;
    op->next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = op;
    } else {
        head_ = op;
    }
    tail_ = op;
}

void WaitList::remove(Parked* op) {
    if (op->prev != nullptr) {
        op->prev->next = op->next;
    } else {
        head_ = op->next;
    }
    if (op->next != nullptr) {
        op->next->prev = op->prev;
    } else {
        tail_ = op->prev;
    }
    op->prev = nullptr;
    op->next = nullptr;
}

asio::execution_context::id ParkingService::id;

ParkingService::ParkingService(asio::execution_context& context) : service(context) {}

void ParkingService::add(Parked* op) {
    std::lock_guard lock(mutex_);
    op->service_prev = nullptr;
    op->service_next = head_;
    if (head_ != nullptr) head_->service_prev = op;
    head_ = op;
}

void ParkingService::remove(Parked* op) {
    std::lock_guard lock(mutex_);
    unlink(op);
}

void ParkingService::begin_hand_over(Parked* op) {
    std::lock_guard lock(mutex_);
    unlink(op);
    // Under the mutex, while the operation is still listed: shutdown, which sees the list empty
    // only after this, also sees the count.
    handing_over_.fetch_add(1, std::memory_order_relaxed);
}

void ParkingService::unlink(Parked* op) {
    if (op->service_prev != nullptr) {
        op->service_prev->service_next = op->service_next;
    } else {
        head_ = op->service_next;
    }
    if (op->service_next != nullptr) op->service_next->service_prev = op->service_prev;
    op->service_prev = nullptr;
    op->service_next = nullptr;
}

// The context runs no handlers any more, so an operation that a primitive completes meanwhile
// stays alive (its handler waits, unrun, in the context's queue) until the context drops it.
void ParkingService::shutdown() {
    for (;;) {
        Parked* op = nullptr;
        std::shared_ptr<std::mutex> guard;
        {
            std::lock_guard lock(mutex_);
            if (head_ == nullptr) break;
            op = head_;
            guard = op->guard;
        }
        {
            std::lock_guard lock(*guard);
            if (op->service != this) continue;
            op->list->remove(op);
            op->list = nullptr;
            remove(op);
            op->service = nullptr;
        }
        // Outside every lock: destroying the handler may drop channel ends and wake others.
        op->discard();
    }
    // The services are destroyed after this returns; a waker still inside the context's executor
    // finishes within a few instructions. A notification after its decrement would itself touch
    // this service after it may be gone, so this yields rather than sleeps.
    while (handing_over_.load(std::memory_order_acquire) != 0) {
        if (HandOverProbe* probe = hand_over_probe.load(std::memory_order_acquire)) probe->end_waits();
        std::this_thread::yield();
    }
}

}  // namespace corvane::detail
