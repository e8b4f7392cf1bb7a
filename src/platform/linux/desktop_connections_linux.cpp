#include "corvane/platform/desktop_connections.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "corvane/base/thread_name.hpp"
#include "linux/x11_connection.hpp"

namespace corvane::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The one deadline and the thread that keeps it. Never destroyed: the thread may still wait when
// the program's static objects go, and the deadline may fall then.
struct CutWatch {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<SteadyClock::time_point> deadline;
    bool started = false;
};

CutWatch& cut_watch() {
    static auto* const instance = new CutWatch;
    return *instance;
}

void keep_deadline() {
    auto& watch = cut_watch();
    std::unique_lock lock(watch.mutex);
    while (SteadyClock::now() < *watch.deadline) watch.changed.wait_until(lock, *watch.deadline);
    lock.unlock();
    x11::cut_connections();
}

}  // namespace

void cut_desktop_connections_at(SteadyClock::time_point deadline) {
    auto& watch = cut_watch();
    std::unique_lock lock(watch.mutex);
    if (watch.deadline && *watch.deadline <= deadline) return;
    watch.deadline = deadline;
    watch.changed.notify_all();
    if (watch.started) return;
    try {
        // Left to itself: the process may end before the deadline, and then nothing is cut.
        start_thread("corvane-x-cut", keep_deadline).detach();
        watch.started = true;
    } catch (const std::system_error&) {
        // No thread to wait with: cut now rather than never.
        lock.unlock();
        x11::cut_connections();
    }
}

}  // namespace corvane::platform
