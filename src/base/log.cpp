#include "corvane/base/log.hpp"

#include <atomic>

namespace corvane::log {

namespace {
// Installed subscribers are never freed: events from any thread may be in flight until exit.
std::atomic<Subscriber*> current{nullptr};
}  // namespace

bool install(Subscriber* subscriber) {
    Subscriber* expected = nullptr;
    return current.compare_exchange_strong(expected, subscriber, std::memory_order_acq_rel);
}

Subscriber* replace_for_test(Subscriber* subscriber) {
    return current.exchange(subscriber, std::memory_order_acq_rel);
}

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
