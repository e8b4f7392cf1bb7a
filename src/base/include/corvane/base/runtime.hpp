#pragma once

// The asynchronous runtime of a process or a command: an io_context with its worker threads
// and a pool of threads for blocking work.
//
//   corvane::Runtime link({.name = "corvane-link", .workers = 2});
//   link.spawn(connect(request), "connection");              // a task on a worker thread
//   auto addresses = co_await link.spawn_blocking([&] { return resolve(host); });
//   int answer = link.block_on(compute());                   // runs a task and waits for it
//
// Flavours: MultiThread runs tasks on `workers` threads named `name`; CurrentThread starts no
// worker thread and runs tasks only inside block_on, on the calling thread. Blocking threads
// ("<name>-blocking") start on demand, up to `max_blocking_threads`, and live until shutdown.
// A task that waits (on a timer, a socket, a channel) keeps its runtime busy: block_on on a
// CurrentThread runtime sleeps until another thread, a timer or the network wakes the task.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "corvane/base/asio.hpp"
#include "corvane/base/task.hpp"

namespace corvane {

enum class RuntimeFlavour : std::uint8_t { MultiThread, CurrentThread };

struct RuntimeOptions {
    RuntimeFlavour flavour = RuntimeFlavour::MultiThread;
    std::string name = "corvane";
    unsigned workers = 2;
    unsigned max_blocking_threads = 64;
};

namespace detail {
class BlockingPool;
}

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The plain executor of the io_context; spawn() puts each task on a strand of its own.
    asio::any_io_executor executor() { return context_.get_executor(); }

    TaskHandle spawn(asio::awaitable<void> body, std::string name) {
        return corvane::spawn(executor(), std::move(body), std::move(name));
    }

    // Runs `body` as a task and waits for its result (or rethrows its exception). Not to be
    // called from one of this runtime's own threads.
    template <class T>
    T block_on(asio::awaitable<T> body) {
        if constexpr (std::is_void_v<T>) {
            run_to_end(std::move(body));
        } else {
            // Shared with the task, which may outlive this call when the runtime stops first.
            auto result = std::make_shared<std::optional<T>>();
            run_to_end(keep_result(result, std::move(body)));
            return std::move(**result);
        }
    }

    // Runs `job` on a blocking thread and resumes the calling task with its result (or its
    // exception). The job is not cancellable; shutdown waits for the jobs that run.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F job) {
        // The job is wrapped in a named local: GCC 12 destroys a capturing lambda made inside a
        // co_await expression twice.
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            std::move_only_function<void()> work = std::move(job);
            co_await run_blocking(std::move(work));
        } else {
            std::optional<R> result;
            std::move_only_function<void()> work = [&result, &job] { result.emplace(job()); };
            co_await run_blocking(std::move(work));
            co_return std::move(*result);
        }
    }

    // Stops the worker threads and the blocking pool and waits for them. Tasks that have not
    // ended are dropped with the io_context. Called by the destructor; safe to call twice.
    void shutdown();

private:
    // The waiting part of block_on, the same for every result type: compiled once here rather
    // than in every source that runs a task to its end.
    void run_to_end(asio::awaitable<void> body);
    template <class T>
    static asio::awaitable<void> keep_result(std::shared_ptr<std::optional<T>> result, asio::awaitable<T> body) {
        result->emplace(co_await std::move(body));
    }

    // Runs handlers on the calling thread (CurrentThread) until `ready` holds.
    void drive_until_ready(const std::function<bool()>& ready);
    asio::awaitable<void> run_blocking(std::move_only_function<void()> job);

    asio::io_context context_;
    RuntimeOptions options_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    std::unique_ptr<detail::BlockingPool> blocking_;
};

}  // namespace corvane
