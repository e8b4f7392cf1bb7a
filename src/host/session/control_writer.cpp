#include "session/control_writer.hpp"

#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane/base/log.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/protocol/control_codec.hpp"

namespace corvane::host {

namespace {

using namespace asio::experimental::awaitable_operators;

// The bye of a client that read nothing of what the host sent; it reaches a client that only
// fell behind.
constexpr std::string_view kUnreadReason = "the client did not read what the host sent";

std::size_t queued_size(const ControlQueueItem& item) {
    if (const auto* message = std::get_if<ControlQueueItem::Message>(&item.item)) return message->bytes.size();
    return 0;
}

// An item taken off the queue no longer counts against its limits.
void take_back(ControlQueueLoad& load, std::size_t size) {
    load.items.fetch_sub(1);
    load.bytes.fetch_sub(size);
}

// Ends the session of a client that stopped reading: what waits is dropped, the bye goes out
// when the stream still takes it within the close delay and the framing is whole (no write was
// cut off), and the connection closes.
asio::awaitable<void> end_unread_session(Receiver<ControlQueueItem>& queue, link::LinkSession& link,
                                         ControlQueueLoad& load, std::chrono::milliseconds close_delay,
                                         bool framing_whole) {
    while (auto dropped = queue.try_recv()) take_back(load, queued_size(*dropped));
    if (framing_whole) {
        const std::string bye = protocol::encode_control(protocol::Bye{.reason = std::string(kUnreadReason)});
        const std::optional<Status> written =
            co_await with_timeout(close_delay, link.send_control(link::Bytes(bye.begin(), bye.end())));
        (void)written;
    }
    link.close_session();
}

}  // namespace

asio::awaitable<void> session_control_writer(Receiver<ControlQueueItem> queue, std::shared_ptr<link::LinkSession> link,
                                             std::chrono::milliseconds close_delay,
                                             std::shared_ptr<ControlQueueLoad> load) {
    std::set<protocol::ControlKind> refused_kinds;  // an oversized message is logged once per kind
    bool ended_unread = false;
    for (;;) {
        std::optional<ControlQueueItem> item = co_await queue.recv();
        if (!item) co_return;
        take_back(*load, queued_size(*item));
        if (ended_unread) continue;
        if (load->overflowed.is_set()) {
            ended_unread = true;
            co_await end_unread_session(queue, *link, *load, close_delay, true);
            continue;
        }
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
        // A client that reads nothing holds this write for ever: the queue's overflow cuts it off.
        auto written = co_await (link->send_control(std::move(message.bytes)) || load->overflowed.wait());
        if (written.index() == 1) {
            ended_unread = true;
            co_await end_unread_session(queue, *link, *load, close_delay, false);
        }
    }
}

}  // namespace corvane::host
