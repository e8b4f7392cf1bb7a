/*
 * Moves control messages from the stream into the event queue. One ControlFrameReader lives as
 * long as the loop, so a message split over several pieces is joined, and a piece holding several
 * messages yields several events.
 */
#include "transport/control_reader.hpp"

#include "common/end_reason.hpp"
#include "corvane/base/log.hpp"
#include "transport/control_frames.hpp"

namespace corvane::link {

asio::awaitable<void> control_reader(RecvStream control, Sender<LinkEvent> events,
                                     std::shared_ptr<LinkConnection> connection, SetOnce<std::string_view> end_reason) {
    ControlFrameReader reader;
    for (;;) {
        const Bytes piece = co_await control.read_some();
        // An empty piece means the stream has ended; a partly gathered message is dropped.
        if (piece.empty()) co_return;
        std::span<const std::uint8_t> input(piece);
        // Ends because a step that needs more bytes has used up the input.
        while (!input.empty()) {
            ControlReadStep step = reader.read(input);
            if (auto* message = std::get_if<ControlMessage>(&step)) {
                LinkEvent event{LinkEvent::Control{std::move(message->bytes)}};
                if (!co_await events.send(std::move(event))) co_return;
            } else if (const auto* refused = std::get_if<ControlTooLarge>(&step)) {
                log::warn("vererav::session", "the peer sent a {} byte control message: stopping the stream",
                          refused->length);
                control.stop(1);
                // Set before the close is queued, so the reason is in place when the connection
                // ends.
                end_reason.set(kControlTooLarge);
                connection->close(kCloseError, "a control message over 1 MiB");
                co_return;
            }
        }
    }
}

}  // namespace corvane::link
