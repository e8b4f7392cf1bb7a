/*
 * Turns an asynchronous encoder's events into channel messages on a thread of their own, until the
 * event source returns null or a send is refused.
 */
#include "video/encoder_events.hpp"

#include <utility>

#include "corvane/base/thread_name.hpp"

namespace corvane::host {

void encoder_events_thread(EncoderEventSender sender, std::shared_ptr<platform::EncoderEvents> events) {
    while (const auto event = events->get_event()) {
        // An event without a type is passed over; one of another type leaves `sent` true, so
        // neither ends the loop.
        if (!event->type) continue;
        bool sent = true;
        if (*event->type == platform::kEventNeedInput) {
            sent = sender.send(EncoderMessage{EncoderMessage::NeedInput{}});
        } else if (*event->type == platform::kEventHaveOutput) {
            sent = sender.send(EncoderMessage{EncoderMessage::HaveOutput{}});
        }
        if (!sent) break;
    }
    // After a refused send this one is refused too.
    sender.send(EncoderMessage{EncoderMessage::EventsEnded{}});
    events.reset();
}

std::thread start_encoder_events_thread(EncoderEventSender sender, std::shared_ptr<platform::EncoderEvents> events) {
    return start_thread("corvane-encoder-events", [sender = std::move(sender), events = std::move(events)]() mutable {
        encoder_events_thread(std::move(sender), std::move(events));
    });
}

}  // namespace corvane::host
