#include "session/host_session.hpp"
#include "session/session_tasks.hpp"

// Stand-ins for the tasks not built yet: the queue takers drain their queues, the others end.
namespace corvane::host {

asio::awaitable<void> display_preview_task(std::shared_ptr<HostSession>) { co_return; }

asio::awaitable<void> follow_window_task(std::shared_ptr<HostSession>) { co_return; }

asio::awaitable<void> window_preview_worker(Receiver<protocol::WindowPreviewRequest> requests,
                                            std::shared_ptr<HostSession>) {
    for (;;) {
        auto request = co_await requests.recv();
        if (!request) co_return;
    }
}

}  // namespace corvane::host
