#include "transport/control_reader.hpp"

#include "corvane/base/log.hpp"
#include "transport/control_frames.hpp"

namespace corvane::link {

asio::awaitable<void> control_reader(RecvStream control, Sender<LinkEvent> events) {
    ControlFrameReader reader;
    for (;;) {
        const Bytes piece = co_await control.read_some();
        if (piece.empty()) co_return;
        std::span<const std::uint8_t> input(piece);
        while (!input.empty()) {
            ControlReadStep step = reader.read(input);
            if (auto* message = std::get_if<ControlMessage>(&step)) {
                LinkEvent event{LinkEvent::Control{std::move(message->bytes)}};
                if (!co_await events.send(std::move(event))) co_return;
            } else if (const auto* refused = std::get_if<ControlTooLarge>(&step)) {
                log::warn("vererav::session", "the peer sent a {} byte control message: stopping the stream",
                          refused->length);
                control.stop(1);
                co_return;
            }
        }
    }
}

}  // namespace corvane::link
