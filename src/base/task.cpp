/*
 * Runs coroutines as named tasks on strands and records in a shared TaskState whether each
 * returned, failed or was aborted. spawn makes a fresh strand and passes it to spawn_on, which
 * connects the state's cancellation signal to the coroutine and gives the completion handler a
 * share of the state. TaskHandle::abort fires that signal, and the exception it causes comes back
 * to finish, which sets the end.
 */
#include "corvane/base/task.hpp"

#include <exception>
#include <utility>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/base/log.hpp"

namespace corvane {

namespace {

// Rethrowing is the portable way to look inside an exception_ptr, so error must not be null.
bool is_operation_aborted(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Looks beneath a strand of either type, so that a task spawned from another task's strand isn't
// serialized with it.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
    if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

// The completion of a task's coroutine. Destroyed without being called, the task was dropped
// unfinished with its execution context, which counts as aborted.
class TaskCompletion {
public:
    explicit TaskCompletion(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    // Moving leaves the source null, so destroying the moved-from handler doesn't mark a live task
    // as aborted.
    TaskCompletion(TaskCompletion&& other) noexcept : state_(std::move(other.state_)) {}
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() {
        if (state_) state_->end.set(TaskEnd::Aborted);
    }

    // Empties state_ first, so that the destructor doesn't report Aborted after finish has set the
    // end.
    void operator()(std::exception_ptr error) { std::exchange(state_, nullptr)->finish(error); }

private:
    std::shared_ptr<detail::TaskState> state_;
};

}  // namespace

void detail::TaskState::finish(std::exception_ptr error) {
    if (!error) {
        end.set(TaskEnd::Returned);
        return;
    }
    // An abort ends the wait the task is in with operation_aborted; a wait on two operations at
    // once (`a || b`) reports it as the first of its multiple exceptions.
    if (abort_requested && is_operation_aborted(error)) {
        end.set(TaskEnd::Aborted);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
        if (abort_requested && is_operation_aborted(e.first_exception())) {
            end.set(TaskEnd::Aborted);
            return;
        }
        log::error("corvane", "task {} failed: {}", name, e.what());
    } catch (const std::exception& e) {
        log::error("corvane", "task {} failed: {}", name, e.what());
    } catch (...) {
        log::error("corvane", "task {} failed", name);
    }
    end.set(TaskEnd::Failed);
}

void TaskHandle::abort() const {
    if (state_->end.is_set()) return;
    // Must precede the signal: finish counts operation_aborted as an abort only if one was
    // requested, and as a failure otherwise.
    state_->abort_requested = true;
    // A cancellation signal isn't thread-safe, so it is emitted on the strand that runs the
    // coroutine. The captured state keeps the signal alive until then.
    asio::post(state_->strand,
               [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> body,
                 std::string name) {
    return spawn_on(asio::make_strand(unstranded(executor)), std::move(body), std::move(name));
}

TaskHandle spawn_on(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<void> body,
                    std::string name) {
    auto state = std::make_shared<detail::TaskState>(strand, std::move(name));
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), TaskCompletion(state)));
    return TaskHandle(std::move(state));
}

}  // namespace corvane
