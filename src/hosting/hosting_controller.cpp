#include "corvane/hosting/hosting_controller.hpp"

#include "corvane/base/thread_name.hpp"
#include "host_poll.hpp"
#include "hosting_requests.hpp"
#include "hosting_shared.hpp"
#include "request_queue.hpp"

namespace corvane::hosting {

namespace {

// While the window watches, the host is asked about once a second.
constexpr std::chrono::milliseconds kPollEvery{1000};

void run_hosting_thread(const std::shared_ptr<HostingShared>& shared, const std::shared_ptr<RequestQueue>& queue) {
    for (;;) {
        if (shared->watching.load()) poll_host_state(*shared);
        std::optional<HostingRequest> request;
        switch (queue->pop_for(kPollEvery, request)) {
            case RequestQueue::Wait::Closed: return;
            case RequestQueue::Wait::TimedOut: continue;
            case RequestQueue::Wait::Request: take_up_hosting_request(shared, *request); break;
        }
    }
}

// The window's handle: the sending end of the queue and the shared state. The last handle to
// go closes the queue, which ends the hosting thread.
class HostingController final : public HostOnThisPc {
public:
    HostingController(std::shared_ptr<HostingShared> shared, std::shared_ptr<RequestQueue> queue)
        : shared_(std::move(shared)), queue_(std::move(queue)) {}
    ~HostingController() override { queue_->close(); }
    HostingController(const HostingController&) = delete;
    HostingController& operator=(const HostingController&) = delete;

    HostingState hosting_state() const override {
        const std::lock_guard lock(shared_->view_lock);
        return shared_->view;
    }

    void submit_hosting_request(HostingRequest request) override {
        if (accept_hosting_request(*shared_, request)) queue_->push(std::move(request));
    }

    void set_waker(std::function<void()> waker) override {
        auto replaced = std::make_shared<std::function<void()>>(std::move(waker));
        {
            const std::lock_guard lock(shared_->waker_lock);
            std::swap(shared_->waker, replaced);
        }
    }

    void set_watching(bool on) override {
        if (!on) {
            shared_->watching.store(false);
            return;
        }
        if (shared_->watching.exchange(true)) return;
        try {
            start_thread("corvane-hosting-look", [shared = shared_] { poll_host_state(*shared); }).detach();
        } catch (const std::system_error&) {
            // The hosting thread's own poll follows within a second.
        }
    }

private:
    std::shared_ptr<HostingShared> shared_;
    std::shared_ptr<RequestQueue> queue_;
};

}  // namespace

std::shared_ptr<HostOnThisPc> start_hosting(HostingServices services) {
    auto shared = std::make_shared<HostingShared>(std::move(services));
    auto queue = std::make_shared<RequestQueue>();
    try {
        start_thread("corvane-hosting", [shared, queue] { run_hosting_thread(shared, queue); }).detach();
    } catch (const std::system_error&) {
        // The window still gets its handle; its requests wait unhandled, as nothing could take them.
    }
    return std::make_shared<HostingController>(std::move(shared), std::move(queue));
}

}  // namespace corvane::hosting
