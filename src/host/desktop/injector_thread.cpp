/*
 * Carries out input requests on a thread that the first request starts. A submitted request is
 * queued and the worker woken; it takes requests in order, follows the desktop, then sends input,
 * reports the pointer's position or moves the pointer. If no thread could be started, or the
 * worker is closing, the request runs on the submitting thread instead. The queue and the running
 * and closing flags are guarded by the queue mutex, the count of refusals by a mutex of its own.
 */
#include "desktop/injector_thread.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "desktop/input_numbers.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

std::thread start_named_thread(std::move_only_function<void()> body) {
    return start_thread("corvane-input", std::move(body));
}

}  // namespace

InjectorThread::Worker::Worker(std::shared_ptr<platform::InputInjection> system, InputClock now, InputTimes times,
                               FollowDesktop follow)
    : system(std::move(system)), now(std::move(now)), times(times), follow(std::move(follow)) {}

InjectorThread::InjectorThread(std::shared_ptr<platform::InputInjection> system, InputClock now, InputTimes times,
                               FollowDesktop follow, ThreadStarter start)
    : worker_(std::make_shared<Worker>(std::move(system), std::move(now), times, std::move(follow))),
      start_(start ? std::move(start) : ThreadStarter(start_named_thread)) {}

InjectorThread::~InjectorThread() {
    {
        // Taken so that a worker between testing its condition and falling asleep cannot miss the
        // change and the wake-up after it.
        const std::lock_guard lock(worker_->queue_mutex);
        worker_->closing = true;
    }
    worker_->queue_changed.notify_all();
    if (!thread_.joinable()) return;
    // A callback run by the worker may drop the last owner of this object, and a thread cannot
    // join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // its own share of the worker keeps it until its queue is done
    } else {
        thread_.join();
    }
}

void InjectorThread::submit(InjectRequest request) {
    start_once();
    {
        std::unique_lock lock(worker_->queue_mutex);
        if (worker_->running && !worker_->closing) {
            worker_->queue.push_back(std::move(request));
            // Unlocked first so that the woken worker does not run straight into a held mutex.
            lock.unlock();
            worker_->queue_changed.notify_one();
            return;
        }
    }
    // No thread of its own, or it has ended: carried out where the request arrives.
    worker_->handle(request);
}

void InjectorThread::start_once() {
    // Other submitters wait in call_once until the start has worked or failed, so none can queue a
    // request for a thread that never came. The failure is caught inside, which counts as done:
    // the start is not tried again.
    std::call_once(started_, [this] {
        {
            const std::lock_guard lock(worker_->queue_mutex);
            // Set before the thread exists, because the worker sets it back to false when it ends
            // and that must be the last write.
            worker_->running = true;
        }
        try {
            // The thread holds a share of the worker and no pointer to this object, which may be
            // gone before a detached thread ends.
            thread_ = start_([worker = worker_] { worker->run(); });
        } catch (const std::system_error& error) {
            {
                const std::lock_guard lock(worker_->queue_mutex);
                worker_->running = false;
            }
            log::warn(kInputLog, "input: no thread of its own to inject from ({}); injecting where input arrives",
                      error.what());
        }
    });
}

void InjectorThread::Worker::run() {
    for (;;) {
        std::unique_lock lock(queue_mutex);
        queue_changed.wait(lock, [this] { return !queue.empty() || closing; });
        // Closing alone does not end the loop: requests already queued are carried out first.
        if (queue.empty()) {
            running = false;
            return;
        }
        auto request = std::move(queue.front());
        queue.pop_front();
        // Handled without the lock, so that slow input does not hold up submit, and a reply may
        // itself submit a request.
        lock.unlock();
        handle(request);
    }
}

void InjectorThread::Worker::handle(InjectRequest& request) {
    // Input reaches only the desktop this thread is on, and the one showing may have changed.
    follow();
    if (auto* inputs = std::get_if<InjectRequest::Inputs>(&request.what)) {
        send_inputs(inputs->inputs);
        // Set once the attempt is over, even if some of the events were not taken.
        if (inputs->done) inputs->done->set_value();
    } else if (auto* position = std::get_if<InjectRequest::Position>(&request.what)) {
        follow();
        if (position->reply) position->reply(system->cursor_position());
    } else {
        place(std::get<InjectRequest::Place>(request.what));
    }
}

void InjectorThread::Worker::place(const InjectRequest::Place& place) {
    const auto screen = system->virtual_screen();
    if (const auto clip = system->cursor_clip()) {
        follow();
        // An unknown answer counts as hidden, which spares a clip that overlaps the target
        // display.
        const bool showing = system->cursor_showing().value_or(false);
        const bool outside = place.x < clip->left || place.x >= clip->right || place.y < clip->top ||
                             place.y >= clip->bottom;
        // A clip from 0 to 1920 and a display starting at 1920 only touch, so they do not overlap:
        // for a target on that display the clip is released even while the pointer is hidden.
        const bool overlaps = clip->right > place.display.left && clip->left < place.display.right &&
                              clip->bottom > place.display.top && clip->top < place.display.bottom;
        // A program that hides the pointer and keeps it on the display it is on (a game) keeps
        // its clip; any other clip would hold the pointer away from where the client put it.
        if (outside && (!overlaps || showing)) {
            log::info(kInputLog, "input: let go of a program's hold on the pointer ({},{} {}x{}) for {},{}", clip->left,
                      clip->top, clip->right - clip->left, clip->bottom - clip->top, place.x, place.y);
            system->release_cursor_clip();
        }
    }
    // One less than the size, so that the last pixel maps to 65535: on a screen 3840 wide starting
    // at -1920, x of -1920 gives 0, 0 gives 32776 and 1919 gives 65535. The lower limit of 1
    // avoids dividing by zero when the screen is one pixel wide.
    const double width = std::max(screen.width - 1, 1);
    const double height = std::max(screen.height - 1, 1);
    const platform::MouseInput move{
        .dx = rounded_i32((place.x - static_cast<double>(screen.x)) * 65535.0 / width),
        .dy = rounded_i32((place.y - static_cast<double>(screen.y)) * 65535.0 / height),
        .mouse_data = 0,
        .flags = platform::MouseInput::kMove | platform::MouseInput::kAbsolute | platform::MouseInput::kVirtualDesk,
    };
    send_inputs({move});
}

void InjectorThread::Worker::send_inputs(const std::vector<platform::InputRecord>& inputs) {
    if (inputs.empty()) return;
    const auto outcome = system->send_inputs(inputs);
    if (outcome.taken == inputs.size()) return;

    // The worker and a submitting thread can both get here, so the count and the time of the last
    // report need a lock.
    const std::lock_guard lock(report_mutex);
    ++refusals;
    const auto at = now();
    // A clock that went backwards counts as too soon.
    if (reported_at && (at < *reported_at || at - *reported_at < times.refusal_report_interval)) return;
    // The first refusal is logged at once, without a count. If four more come too soon and a fifth
    // after the interval, the next line says 5.
    const std::string since = refusals > 1 ? fmt::format(", {} time(s) since last said", refusals) : std::string();
    log::warn(kInputLog,
              "input: the X server took {} of {} event(s) (error {}{}): the host may have lost its connection to it",
              outcome.taken, inputs.size(), outcome.error, since);
    reported_at = at;
    refusals = 0;
}

}  // namespace corvane::host
