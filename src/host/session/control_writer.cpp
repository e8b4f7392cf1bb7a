#include "session/control_writer.hpp"

#include <set>

#include "corvane/base/log.hpp"
#include "corvane/base/timer.hpp"

namespace corvane::host {

asio::awaitable<void> session_control_writer(Receiver<ControlQueueItem> queue, std::shared_ptr<link::LinkSession> link,
                                             std::chrono::milliseconds close_delay) {
    std::set<protocol::ControlKind> refused_kinds;  // an oversized message is logged once per kind
    for (;;) {
        std::optional<ControlQueueItem> item = co_await queue.recv();
        if (!item) co_return;
        if (std::holds_alternative<ControlQueueItem::Close>(item->item)) {
            co_await sleep_until(Clock::now() + close_delay);
            link->close_session();
            continue;
        }
        auto& message = std::get<ControlQueueItem::Message>(item->item);
        if (message.bytes.size() > kMaxControlMessage) {
            const Error refused = fail("a control message is at most {} bytes", kMaxControlMessage).error();
            if (refused_kinds.insert(message.kind).second) {
                log::warn("corvane::session", "session: a {} message of {} bytes was not sent: {}",
                          protocol::control_kind_name(message.kind), message.bytes.size(), refused);
            }
            continue;
        }
        const Status written = co_await link->send_control(std::move(message.bytes));
        (void)written;
    }
}

}  // namespace corvane::host
