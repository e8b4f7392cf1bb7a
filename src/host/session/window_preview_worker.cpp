#include <optional>
#include <utility>

#include "session/control_loop.hpp"
#include "session/host_session.hpp"
#include "session/session_output.hpp"
#include "session/session_tasks.hpp"
#include "session/window_work.hpp"

namespace corvane::host {

namespace {

// Every request taken off the queue gets its answer; a picture that failed to be made is an
// empty one.
asio::awaitable<protocol::WindowPreview> make_window_preview(HostSession& session,
                                                             const protocol::WindowPreviewRequest& request) {
    std::optional<protocol::WindowPreview> answer;
    std::move_only_function<void()> job = [&session, &request, &answer] {
        try {
            answer = window_preview_work(session, request);
        } catch (...) {
            answer.reset();
        }
    };
    co_await in_blocking_section(session, std::move(job));
    if (!answer) {
        answer.emplace();
        answer->id = request.id;
        answer->width = 0;
        answer->height = 0;
    }
    co_return std::move(*answer);
}

}  // namespace

asio::awaitable<void> window_preview_worker(Receiver<protocol::WindowPreviewRequest> requests,
                                            std::shared_ptr<HostSession> session) {
    for (;;) {
        // Into a named local: GCC 12 miscompiles a co_await on a queue of items with destructors
        // inside a loop's condition.
        std::optional<protocol::WindowPreviewRequest> request = co_await requests.recv();
        if (!request) co_return;
        const protocol::WindowPreview answer = co_await make_window_preview(*session, *request);
        if (answer.jpeg) {
            const std::lock_guard lock(session->mutex);
            session->state.preview_bytes += answer.jpeg->size();
        }
        queue_control_message(*session, answer);
    }
}

}  // namespace corvane::host
