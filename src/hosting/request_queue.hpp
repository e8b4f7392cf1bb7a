#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "corvane/hosting/hosting_request.hpp"

namespace corvane::hosting {

// The window's requests in the order they were handed over, for the hosting thread. Unbounded:
// the window adds one per click, and the thread takes them one at a time. Closed once every
// handle is gone.
class RequestQueue {
public:
    void push(HostingRequest request) {
        {
            const std::lock_guard lock(lock_);
            requests_.push_back(std::move(request));
        }
        ready_.notify_one();
    }

    void close() {
        {
            const std::lock_guard lock(lock_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    enum class Wait { Request, TimedOut, Closed };

    // The next request within the limit; a closed queue still gives what it holds.
    Wait pop_for(std::chrono::milliseconds limit, std::optional<HostingRequest>& request) {
        std::unique_lock lock(lock_);
        if (!ready_.wait_for(lock, limit, [&] { return closed_ || !requests_.empty(); })) return Wait::TimedOut;
        if (requests_.empty()) return Wait::Closed;
        request = std::move(requests_.front());
        requests_.pop_front();
        return Wait::Request;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<HostingRequest> requests_;
    bool closed_ = false;
};

}  // namespace corvane::hosting
