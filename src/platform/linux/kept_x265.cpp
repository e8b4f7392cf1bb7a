/*
 * Holds idle encoders in one process-wide list under a mutex. Keeping puts an encoder at the front
 * and taking removes it, so each has one owner at a time; those pushed out or left at exit close
 * as their pointers are destroyed.
 */
#include "linux/kept_x265.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace corvane::platform {

namespace {

class KeptX265 {
public:
    static KeptX265& of_process() {
        // Never destroyed: the exit handler uses it after the statics of later objects are gone.
        static auto* kept = new KeptX265;
        return *kept;
    }

    void keep(std::unique_ptr<OpenX265> encoder) {
        // Exit handlers and static destructors run in reverse order of registration, so statics
        // completed before the first keep outlive the encoders.
        std::call_once(exit_handler_, [] { std::atexit(close_kept_x265); });
        std::unique_ptr<OpenX265> closed;
        {
            const std::lock_guard lock(mutex_);
            encoders_.push_front(std::move(encoder));
            // With two kept as [B, A], adding C makes [C, B, A] and A leaves.
            if (encoders_.size() > kMostKeptX265) {
                closed = std::move(encoders_.back());
                encoders_.pop_back();
            }
        }
        // Closed with the lock let go: closing waits for the encoder's threads.
    }

    std::unique_ptr<OpenX265> take(const X265Setup& setup, std::uint32_t bits_per_second) {
        const std::lock_guard lock(mutex_);
        for (auto each = encoders_.begin(); each != encoders_.end(); ++each) {
            const OpenX265& kept = **each;
            if (!(kept.setup() == setup)) continue;
            // An encoder with a fixed rate fits only a stream of exactly that rate. One that can
            // change is returned still at its old rate, which the caller has to set.
            if (!kept.rate_in_place() && kept.bits_per_second() != bits_per_second) continue;
            std::unique_ptr<OpenX265> taken = std::move(*each);
            encoders_.erase(each);
            return taken;
        }
        return nullptr;
    }

    void close_all() {
        // Outlives the lock below, so the encoders close after it is released and other callers
        // need not wait.
        std::deque<std::unique_ptr<OpenX265>> closed;
        {
            const std::lock_guard lock(mutex_);
            closed.swap(encoders_);
        }
    }

    std::size_t count() {
        const std::lock_guard lock(mutex_);
        return encoders_.size();
    }

private:
    std::once_flag exit_handler_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<OpenX265>> encoders_;  // the newest first
};

}  // namespace

void keep_x265(std::unique_ptr<OpenX265> encoder) { KeptX265::of_process().keep(std::move(encoder)); }

std::unique_ptr<OpenX265> take_x265(const X265Setup& setup, std::uint32_t bits_per_second) {
    return KeptX265::of_process().take(setup, bits_per_second);
}

void close_kept_x265() { KeptX265::of_process().close_all(); }

std::size_t kept_x265_count() { return KeptX265::of_process().count(); }

}  // namespace corvane::platform
