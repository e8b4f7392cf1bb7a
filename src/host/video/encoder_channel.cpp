#include "video/encoder_channel.hpp"

#include <algorithm>

namespace corvane::host {

namespace {

bool queue_message(detail::EncoderChannelState& state, EncoderMessage& message, bool needs_senders) {
    {
        const std::lock_guard lock(state.mutex);
        if (!state.receiver_alive || (needs_senders && state.senders == 0)) return false;
        state.items.push_back(std::move(message));
    }
    state.changed.notify_one();
    return true;
}

bool is_frame(const EncoderMessage& message) { return std::holds_alternative<EncoderMessage::Frame>(message.kind); }

// Queues a frame in place of one that still waits, which is then given back in `displaced`: an
// encoder that falls behind the capture would otherwise collect pictures without end (each a
// few megabytes), and the encode loop encodes only the newest anyway. A keyframe asked of the
// displaced frame is asked of the new one.
//
// `in_flight`, when given, is raised for the new frame and lowered for the displaced one under the
// same lock as the queue changes: the encoder thread reads it to tell whether a newer picture
// waits, and a count raised before the frame is queued, or lowered only after its predecessor was
// displaced, would show it one that is not there, and it would skip the newest picture it has.
bool queue_newest_frame(detail::EncoderChannelState& state, EncoderMessage& message,
                        std::optional<EncoderMessage>& displaced, std::atomic<std::uint64_t>* in_flight) {
    {
        const std::lock_guard lock(state.mutex);
        if (!state.receiver_alive) return false;
        const auto waiting = std::ranges::find_if(state.items, is_frame);
        if (waiting != state.items.end()) {
            std::get<EncoderMessage::Frame>(message.kind).keyframe |=
                std::get<EncoderMessage::Frame>(waiting->kind).keyframe;
            displaced.emplace(std::move(*waiting));
            state.items.erase(waiting);
        }
        state.items.push_back(std::move(message));
        if (in_flight && !displaced) in_flight->fetch_add(1);
    }
    state.changed.notify_one();
    return true;
}

}  // namespace

EncoderSender::EncoderSender(const EncoderSender& other) : state_(other.state_) {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

EncoderSender::~EncoderSender() {
    if (!state_) return;
    bool last = false;
    {
        const std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    if (last) state_->changed.notify_all();
}

bool EncoderSender::send(EncoderMessage message) const {
    // A refused message is dropped here, outside the lock (a frame may hold a texture).
    return queue_message(*state_, message, false);
}

EncoderEventSender EncoderSender::event_sender() const { return EncoderEventSender(state_); }

bool EncoderEventSender::send(EncoderMessage message) const { return queue_message(*state_, message, true); }

EncoderReceiver::~EncoderReceiver() {
    if (!state_) return;
    std::deque<EncoderMessage> dropped;
    {
        const std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
    }
    // `dropped` goes here, outside the lock.
}

std::optional<EncoderMessage> EncoderReceiver::recv() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    std::optional<EncoderMessage> message;
    if (state_->items.empty()) return message;
    message.emplace(std::move(state_->items.front()));
    state_->items.pop_front();
    return message;
}

std::pair<EncoderSender, EncoderReceiver> encoder_channel() {
    auto state = std::make_shared<detail::EncoderChannelState>();
    return {EncoderSender(state), EncoderReceiver(state)};
}

bool EncoderSender::send_newest_frame(EncoderMessage message, std::optional<EncoderMessage>& displaced,
                                      std::atomic<std::uint64_t>* in_flight) const {
    return queue_newest_frame(*state_, message, displaced, in_flight);
}

bool send_frame(const EncoderSender& sender, std::atomic<std::uint64_t>& in_flight, CapturedFrame frame,
                bool keyframe, std::atomic<std::uint32_t>* skipped) {
    EncoderMessage message{EncoderMessage::Frame{.frame = std::move(frame), .keyframe = keyframe}};
    // A displaced picture is dropped here, outside the channel's lock (it may hold a texture).
    std::optional<EncoderMessage> displaced;
    if (!sender.send_newest_frame(std::move(message), displaced, &in_flight)) return false;
    if (displaced && skipped) skipped->fetch_add(1);
    return true;
}

}  // namespace corvane::host
