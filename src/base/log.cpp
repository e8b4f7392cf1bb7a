#include "corvane/base/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace corvane::log {

namespace {

// Installed subscribers are never freed: events from any thread may be in flight until exit.
std::atomic<Subscriber*> current{nullptr};

// A subscriber a test puts in place lives only as long as the test holds it, while a thread the
// test started (a runtime's worker, a session's driver) may be inside a call to it just as the
// test lets it go. Such subscribers are reached through this route, which is never freed: putting
// one out of place waits for the calls into it that have begun, and a call that begins later
// reaches the next one, or none.
class TestRoute final : public Subscriber {
public:
    bool enabled(Level level, std::string_view target) const override {
        const std::shared_lock lock(mutex_);
        return subscriber_ != nullptr && subscriber_->enabled(level, target);
    }

    void write(Level level, std::string_view target, std::string_view message) override {
        const std::shared_lock lock(mutex_);
        if (subscriber_ != nullptr) subscriber_->write(level, target, message);
    }

    Subscriber* replace(Subscriber* subscriber) {
        const std::unique_lock lock(mutex_);
        Subscriber* const shown = current.load(std::memory_order_acquire);
        Subscriber* const previous = shown == this ? subscriber_ : shown;
        subscriber_ = subscriber;
        current.store(subscriber == nullptr ? nullptr : this, std::memory_order_release);
        return previous;
    }

private:
    mutable std::shared_mutex mutex_;
    Subscriber* subscriber_ = nullptr;
};

TestRoute& test_route() {
    static auto* const route = new TestRoute;
    return *route;
}

}  // namespace

bool install(Subscriber* subscriber) {
    Subscriber* expected = nullptr;
    return current.compare_exchange_strong(expected, subscriber, std::memory_order_acq_rel);
}

Subscriber* replace_for_test(Subscriber* subscriber) { return test_route().replace(subscriber); }

bool enabled(Level level, std::string_view target) {
    const auto* subscriber = current.load(std::memory_order_acquire);
    return subscriber != nullptr && subscriber->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (auto* subscriber = current.load(std::memory_order_acquire)) {
        subscriber->write(level, target, message);
    }
}

}  // namespace corvane::log
