#include "session/host_session.hpp"
#include "session/session_tasks.hpp"

// Stand-ins for the tasks not built yet: the queue takers drain their queues, the others end.
namespace corvane::host {

asio::awaitable<void> follow_window_task(std::shared_ptr<HostSession>) { co_return; }

}  // namespace corvane::host
