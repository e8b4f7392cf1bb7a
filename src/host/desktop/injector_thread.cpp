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

InjectorThread::InjectorThread(std::shared_ptr<platform::InputInjection> system, InputClock now, InputTimes times,
                               FollowDesktop follow, ThreadStarter start)
    : system_(std::move(system)),
      now_(std::move(now)),
      times_(times),
      follow_(std::move(follow)),
      start_(start ? std::move(start) : ThreadStarter(start_named_thread)) {}

InjectorThread::~InjectorThread() {
    {
        const std::lock_guard lock(queue_mutex_);
        closing_ = true;
    }
    queue_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void InjectorThread::submit(InjectRequest request) {
    start_once();
    {
        std::unique_lock lock(queue_mutex_);
        if (running_ && !closing_) {
            queue_.push_back(std::move(request));
            lock.unlock();
            queue_changed_.notify_one();
            return;
        }
    }
    // No thread of its own, or it has ended: carried out where the request arrives.
    handle(request);
}

void InjectorThread::start_once() {
    std::call_once(started_, [this] {
        {
            const std::lock_guard lock(queue_mutex_);
            running_ = true;
        }
        try {
            thread_ = start_([this] { run(); });
        } catch (const std::system_error& error) {
            {
                const std::lock_guard lock(queue_mutex_);
                running_ = false;
            }
            log::warn(kInputLog, "input: no thread of its own to inject from ({}); injecting where input arrives",
                      error.what());
        }
    });
}

void InjectorThread::run() {
    for (;;) {
        std::unique_lock lock(queue_mutex_);
        queue_changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) {
            running_ = false;
            return;
        }
        auto request = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        handle(request);
    }
}

void InjectorThread::handle(InjectRequest& request) {
    // Input reaches only the desktop this thread is on, and the one showing may have changed.
    follow_();
    if (auto* inputs = std::get_if<InjectRequest::Inputs>(&request.what)) {
        send_inputs(inputs->inputs);
        if (inputs->done) inputs->done->set_value();
    } else if (auto* position = std::get_if<InjectRequest::Position>(&request.what)) {
        follow_();
        if (position->reply) position->reply(system_->cursor_position());
    } else {
        place(std::get<InjectRequest::Place>(request.what));
    }
}

void InjectorThread::place(const InjectRequest::Place& place) {
    const auto screen = system_->virtual_screen();
    if (const auto clip = system_->cursor_clip()) {
        follow_();
        const bool showing = system_->cursor_showing().value_or(false);
        const bool outside = place.x < clip->left || place.x >= clip->right || place.y < clip->top ||
                             place.y >= clip->bottom;
        const bool overlaps = clip->right > place.display.left && clip->left < place.display.right &&
                              clip->bottom > place.display.top && clip->top < place.display.bottom;
        // A program that hides the pointer and keeps it on the display it is on (a game) keeps
        // its clip; any other clip would hold the pointer away from where the client put it.
        if (outside && (!overlaps || showing)) {
            log::info(kInputLog, "input: let go of a program's hold on the pointer ({},{} {}x{}) for {},{}", clip->left,
                      clip->top, clip->right - clip->left, clip->bottom - clip->top, place.x, place.y);
            system_->release_cursor_clip();
        }
    }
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

void InjectorThread::send_inputs(const std::vector<platform::InputRecord>& inputs) {
    if (inputs.empty()) return;
    const auto outcome = system_->send_inputs(inputs);
    if (outcome.taken == inputs.size()) return;

    const std::lock_guard lock(report_mutex_);
    ++refusals_;
    const auto now = now_();
    // A clock that went backwards counts as too soon.
    if (reported_at_ && (now < *reported_at_ || now - *reported_at_ < times_.refusal_report_interval)) return;
    const std::string since = refusals_ > 1 ? fmt::format(", {} time(s) since last said", refusals_) : std::string();
    log::warn(kInputLog,
              "input: the X server took {} of {} event(s) (error {}{}): the host may have lost its connection to it",
              outcome.taken, inputs.size(), outcome.error, since);
    reported_at_ = now;
    refusals_ = 0;
}

}  // namespace corvane::host
