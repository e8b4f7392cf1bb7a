#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "corvane/platform/input_injection.hpp"
#include "desktop/input_display.hpp"
#include "desktop/input_times.hpp"

// The one thread of the process that hands input to the system ("corvane-input"), shared by
// every session: requests from all sessions are carried out one at a time in the order they
// arrive, and a batch is never split or interleaved.
namespace corvane::host {

struct InjectRequest {
    // Records for the system's input call; `done`, when there is one, is signalled once they
    // were handed over. (Held by pointer: GCC 12 takes a moved, empty optional of a promise for
    // one read uninitialised.)
    struct Inputs {
        std::vector<platform::InputRecord> inputs;
        std::unique_ptr<std::promise<void>> done{};
    };
    // An absolute pointer move to (x, y), after letting go of a program's clip when needed.
    struct Place {
        DisplayRect display;
        std::int32_t x = 0;
        std::int32_t y = 0;
    };
    // The pointer's position, or none when it cannot be read, handed to `reply` on the thread
    // that reads it. A request dropped unanswered drops `reply` uncalled.
    struct Position {
        std::move_only_function<void(std::optional<platform::ScreenPoint>)> reply;
    };

    std::variant<Inputs, Place, Position> what;
};

class InjectorThread {
public:
    using ThreadStarter = std::function<std::thread(std::move_only_function<void()>)>;

    // The thread starts with the first request. `start` makes it (a named thread by default);
    // when it cannot, every request is carried out on the thread that submits it. Whichever
    // thread carries a request out first follows the desktop showing.
    InjectorThread(std::shared_ptr<platform::InputInjection> system, InputClock now, InputTimes times,
                   FollowDesktop follow, ThreadStarter start = {});
    // Requests already handed over are carried out first. The last share may go on the thread
    // itself (a reply that held the only one): the thread then ends on its own once its queue
    // is empty instead of being waited for.
    ~InjectorThread();
    InjectorThread(const InjectorThread&) = delete;
    InjectorThread& operator=(const InjectorThread&) = delete;

    // Never blocks.
    void submit(InjectRequest request);

    platform::InputInjection& system() const { return *worker_->system; }

private:
    // What the thread works with, held by the thread too so that it outlives its owner.
    struct Worker {
        Worker(std::shared_ptr<platform::InputInjection> system, InputClock now, InputTimes times,
               FollowDesktop follow);

        void run();
        void handle(InjectRequest& request);
        void place(const InjectRequest::Place& place);
        void send_inputs(const std::vector<platform::InputRecord>& inputs);

        const std::shared_ptr<platform::InputInjection> system;
        const InputClock now;
        const InputTimes times;
        const FollowDesktop follow;

        std::mutex queue_mutex;  // guards the queue and its two flags
        std::condition_variable queue_changed;
        std::deque<InjectRequest> queue;
        bool running = false;  // a thread takes requests
        bool closing = false;  // the owner is going: the thread ends once the queue is empty

        // Refusals are reported at most once per interval, with the count of those not reported.
        std::mutex report_mutex;
        std::optional<Clock::time_point> reported_at;
        std::uint32_t refusals = 0;
    };

    void start_once();

    const std::shared_ptr<Worker> worker_;
    ThreadStarter start_;
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace corvane::host
