#pragma once

// Tasks: coroutines started on an executor, each on a strand of its own, with a handle that can
// abort the task and wait for its end.
//
//   corvane::TaskHandle reader = corvane::spawn(executor, read_loop(rx), "control reader");
//   reader.abort();                          // the wait it is in ends with operation_aborted
//   corvane::TaskEnd end = co_await reader.join();
//
// Dropping the handle leaves the task running. A task that ends with an exception other than
// the operation_aborted of its own abort is logged (target "corvane") and ends as Failed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/set_once.hpp"

namespace corvane {

enum class TaskEnd : std::uint8_t { Returned, Aborted, Failed };

namespace detail {

struct TaskState {
    TaskState(asio::any_io_executor strand, std::string name)
        : strand(std::move(strand)), name(std::move(name)) {}

    void finish(std::exception_ptr error);

    const asio::any_io_executor strand;
    const std::string name;
    // Emitted on the strand only: the task's coroutine runs there too.
    asio::cancellation_signal signal;
    std::atomic<bool> abort_requested{false};
    SetOnce<TaskEnd> end;
};

}  // namespace detail

class TaskHandle {
public:
    // A handle of no task: not to be used but to be assigned.
    TaskHandle() = default;

    // Asks the task to stop: the wait it is in, or its next one, ends with operation_aborted.
    // Does nothing once the task has ended.
    void abort() const;

    bool is_finished() const { return state_->end.is_set(); }

    // Waits for the end of the task (at once when it has ended) and gives how it ended.
    template <class Token = asio::use_awaitable_t<>>
    auto join(Token&& token = {}) const {
        return state_->end.wait(std::forward<Token>(token));
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend TaskHandle spawn_on(const asio::strand<asio::any_io_executor>& strand,
                               asio::awaitable<void> body, std::string name);

    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a new strand over `executor` (over its inner executor when `executor` is
// itself a strand, so that a task spawned from a task does not share its parent's strand).
// `name` names the task in log lines.
TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> body,
                 std::string name);

// Starts `body` on the given strand, which it shares with whatever else runs there (an object
// whose asynchronous operations must all start on one strand, say).
TaskHandle spawn_on(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<void> body,
                    std::string name);

// Tasks that end together, such as the ones feeding one loop from several sources: each is
// aborted when the group goes; `stop` aborts them and waits until each has ended, for tasks
// that borrow something the group's owner is about to release.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { abort(); }

    void add(TaskHandle task) { tasks_.push_back(std::move(task)); }
    void abort() const {
        for (const auto& task : tasks_) task.abort();
    }
    asio::awaitable<void> stop() {
        abort();
        for (const auto& task : tasks_) co_await task.join();
        tasks_.clear();
    }

private:
    std::vector<TaskHandle> tasks_;
};

}  // namespace corvane
