#include "corvane/platform/ui_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"
#include "linux/owned_descriptor.hpp"

namespace corvane::platform {

namespace {

using UiClock = std::chrono::steady_clock;

// What the loop and its posters share: the queue, and whether the loop still takes work. The
// eventfd wakes the loop's poll; it lives as long as the last of them.
struct PostedWork {
    std::mutex mutex;
    std::deque<UiTask> queue;  // guarded by mutex
    bool open = true;          // guarded by mutex
    OwnedDescriptor wake;
};

class EventfdPoster final : public UiPoster {
public:
    explicit EventfdPoster(std::shared_ptr<PostedWork> work) : work_(std::move(work)) {}

    bool post(UiTask task) override {
        {
            const std::lock_guard lock(work_->mutex);
            if (!work_->open) return false;
            work_->queue.push_back(std::move(task));
        }
        const std::uint64_t one = 1;
        // A full counter still wakes the loop, which is all the write is for.
        [[maybe_unused]] const auto written = ::write(work_->wake.get(), &one, sizeof one);
        return true;
    }

private:
    std::shared_ptr<PostedWork> work_;
};

struct LoopTimer {
    std::chrono::milliseconds period;
    UiClock::time_point due;
    std::function<void()> fired;
};

class PollUiLoop final : public UiLoop {
public:
    explicit PollUiLoop(std::shared_ptr<PostedWork> work)
        : work_(std::move(work)), poster_(std::make_shared<EventfdPoster>(work_)) {}

    ~PollUiLoop() override {
        // Work posted after the loop is gone would never run: refuse it, as the end of a window
        // makes posting to it fail.
        const std::lock_guard lock(work_->mutex);
        work_->open = false;
        work_->queue.clear();
    }

    std::shared_ptr<UiPoster> poster() const override { return poster_; }

    void set_timer(std::uint64_t id, std::chrono::milliseconds period, std::function<void()> fired) override {
        period = std::max(period, std::chrono::milliseconds(1));
        timers_[id] = LoopTimer{period, UiClock::now() + period, std::move(fired)};
    }

    void kill_timer(std::uint64_t id) override { timers_.erase(id); }

    void watch(std::intptr_t handle, std::function<void()> ready, std::function<bool()> buffered) override {
        watches_[handle] = Watch{std::move(ready), std::move(buffered)};
    }

    void unwatch(std::intptr_t handle) override { watches_.erase(handle); }

    void run() override {
        quitting_ = false;
        while (!quitting_) {
            wait_for_something();
            run_posted();
            if (!quitting_) run_due_timers();
            if (!quitting_) run_ready_watches();
        }
    }

    void quit() override { quitting_ = true; }

private:
    int poll_timeout() const {
        if (timers_.empty()) return -1;
        const auto next = std::ranges::min_element(timers_, {}, [](const auto& t) { return t.second.due; })->second.due;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - UiClock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }

    void wait_for_something() {
        fds_.clear();
        fds_.push_back(pollfd{work_->wake.get(), POLLIN, 0});
        // Input that waits in a caller's queue counts as the descriptor's, and the loop does not
        // sleep on it.
        std::vector<bool> waiting;
        for (const auto& [handle, watch] : watches_) {
            fds_.push_back(pollfd{static_cast<int>(handle), POLLIN, 0});
            waiting.push_back(watch.buffered && watch.buffered());
        }
        const bool any_waiting = std::ranges::find(waiting, true) != waiting.end();
        while (::poll(fds_.data(), fds_.size(), any_waiting ? 0 : poll_timeout()) < 0 && errno == EINTR) {
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i]) fds_[i + 1].revents |= POLLIN;
        }
        if (fds_.front().revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(work_->wake.get(), &count, sizeof count);
        }
    }

    void run_posted() {
        std::deque<UiTask> batch;
        {
            const std::lock_guard lock(work_->mutex);
            batch.swap(work_->queue);
        }
        while (!batch.empty() && !quitting_) {
            auto task = std::move(batch.front());
            batch.pop_front();
            task();
        }
        // Work after a quit stays for a later run, as messages stay in a Windows queue.
        if (!batch.empty()) {
            const std::lock_guard lock(work_->mutex);
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) work_->queue.push_front(std::move(*it));
        }
    }

    void run_due_timers() {
        const auto now = UiClock::now();
        std::vector<std::uint64_t> due;
        for (const auto& [id, timer] : timers_) {
            if (timer.due <= now) due.push_back(id);
        }
        for (const auto id : due) {
            // A timer killed or replaced by an earlier one in this round is not run.
            const auto it = timers_.find(id);
            if (it == timers_.end() || it->second.due > now) continue;
            it->second.due = now + it->second.period;
            auto fired = it->second.fired;
            fired();
            if (quitting_) return;
        }
    }

    void run_ready_watches() {
        for (const auto& fd : fds_) {
            if (fd.fd == work_->wake.get() || fd.revents == 0) continue;
            const auto it = watches_.find(fd.fd);
            if (it == watches_.end()) continue;
            auto ready = it->second.ready;
            ready();
            if (quitting_) return;
        }
    }

    std::shared_ptr<PostedWork> work_;
    std::shared_ptr<UiPoster> poster_;
    std::map<std::uint64_t, LoopTimer> timers_;
    struct Watch {
        std::function<void()> ready;
        std::function<bool()> buffered;
    };
    std::map<std::intptr_t, Watch> watches_;
    std::vector<pollfd> fds_;
    bool quitting_ = false;
};

}  // namespace

Result<std::unique_ptr<UiLoop>> UiLoop::create() {
    auto work = std::make_shared<PostedWork>();
    work->wake = OwnedDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!work->wake.valid()) return fail(last_system_error().context("could not make the user interface's wake event"));
    return std::unique_ptr<UiLoop>(std::make_unique<PollUiLoop>(std::move(work)));
}

}  // namespace corvane::platform
