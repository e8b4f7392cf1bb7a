#pragma once

#include <memory>
#include <thread>

#include "corvane/platform/encoder_transform.hpp"
#include "video/encoder_channel.hpp"

namespace corvane::host {

// The body of "corvane-encoder-events": passes an asynchronous encoder's requests for input and
// announcements of output to the encoder thread as messages, until the events end (the
// transform was shut down) or the encoder thread is gone; then says that it has ended.
void encoder_events_thread(EncoderEventSender sender, std::shared_ptr<platform::EncoderEvents> events);

// Starts the thread; throws std::system_error when the system cannot start it.
std::thread start_encoder_events_thread(EncoderEventSender sender, std::shared_ptr<platform::EncoderEvents> events);

}  // namespace corvane::host
