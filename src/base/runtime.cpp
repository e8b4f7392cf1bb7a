/*
 * Runs coroutines on an asio context, driven by worker threads or by the calling thread, and runs
 * blocking jobs on a separate pool that starts threads on demand. run_to_end spawns a coroutine on
 * a strand and waits for its future. run_blocking suspends its caller, runs the job in the pool
 * and posts the outcome back to the caller's executor.
 */
#include "corvane/base/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/use_future.hpp>

#include "corvane/base/thread_name.hpp"

namespace corvane {

namespace detail {

class BlockingPool {
public:
    BlockingPool(std::string name, unsigned max_threads)
        : name_(std::move(name)), max_threads_(max_threads) {}
    ~BlockingPool() { stop(); }

    void submit(std::move_only_function<void()> job) {
        std::unique_lock lock(mutex_);
        if (stopping_) return;  // the job (and what it owns) goes when this call returns
        jobs_.push_back(std::move(job));
        // Compares waiting jobs with idle threads: with two idle, a third waiting job starts a
        // thread. At the limit the job stays queued until a thread comes back for it.
        if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
            threads_.push_back(start_thread(name_, [this] { run(); }));
        } else {
            wake_.notify_one();
        }
    }

    // Lets running jobs finish, drops waiting ones, and joins every thread.
    void stop() {
        // Both are swapped out under the lock and dealt with after it: a thread needs the mutex to
        // see stopping_, so joining with it held would deadlock. A second call finds both empty.
        std::deque<std::move_only_function<void()>> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& thread : threads) thread.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (stopping_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            // Destroys the job and what it captured before the lock is retaken, so a destructor
            // that calls submit does not deadlock.
            job = nullptr;
            lock.lock();
        }
    }

    const std::string name_;
    const unsigned max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      blocking_(std::make_unique<detail::BlockingPool>(options_.name + "-blocking",
                                                       options_.max_blocking_threads)) {
    if (options_.flavour == RuntimeFlavour::CurrentThread) return;
    // Keeps run() from returning in the workers while the context has nothing to do.
    work_.emplace(context_.get_executor());
    for (unsigned i = 0; i < options_.workers; ++i) {
        workers_.push_back(start_thread(options_.name, [this] { context_.run(); }));
    }
}

Runtime::~Runtime() { shutdown(); }

// Joins the workers and the pool's threads, so it must not be called from one of them. A repeated
// call, such as the destructor's, finds no workers left.
void Runtime::shutdown() {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    blocking_->stop();
}

void Runtime::run_to_end(asio::awaitable<void> body) {
    auto future = asio::co_spawn(asio::make_strand(executor()), std::move(body), asio::use_future);
    if (options_.flavour == RuntimeFlavour::MultiThread) {
        future.wait();
    } else {
        drive_until_ready([&future] {
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }
    // Rethrows an exception that ended the body.
    future.get();
}

void Runtime::drive_until_ready(const std::function<bool()>& ready) {
    // A context that ran out of work stays stopped, and run_one would return 0 at once; this lets
    // a runtime be driven again.
    context_.restart();
    while (!ready()) {
        // Blocks until one handler has run. Zero means the context was stopped or has no work
        // left, so the awaited task can no longer finish.
        if (context_.run_one() == 0) {
            throw std::logic_error("block_on: the runtime was stopped before the task ended");
        }
    }
}

asio::awaitable<void> Runtime::run_blocking(std::move_only_function<void()> job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [this](auto handler, std::move_only_function<void()> job) {
            // Counts as work on the context while the job is in the pool. Without it, a context
            // driven by the calling thread could run out of work and drive_until_ready would
            // throw.
            auto work = asio::prefer(asio::get_associated_executor(handler, executor()),
                                     asio::execution::outstanding_work.tracked);
            blocking_->submit([handler = std::move(handler), job = std::move(job), work]() mutable {
                std::exception_ptr error;
                try {
                    job();
                } catch (...) {
                    error = std::current_exception();
                }
                // Resumes the coroutine through its own executor rather than on the pool's thread,
                // and hands it any exception the job threw.
                asio::post(work, [handler = std::move(handler), error]() mutable {
                    std::move(handler)(error);
                });
            });
        },
        asio::use_awaitable, std::move(job));
}

}  // namespace corvane
