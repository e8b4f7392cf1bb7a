#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "video/captured_frame.hpp"

// The encoder thread's channel: no sender ever waits; many senders, one receiver that blocks on
// the encoder thread. Frames come from the capture (or the test pattern), new bitrates from the
// session, and an asynchronous encoder's event thread passes on its events. At most one frame
// waits: a newer one takes its place (send_frame), so an encoder that falls behind holds one
// picture, not all of them.
namespace corvane::host {

struct EncoderMessage {
    // A picture to encode; `keyframe` asks for it to be encoded as one.
    struct Frame {
        CapturedFrame frame;
        bool keyframe = false;
    };
    struct Bitrate {
        std::uint32_t bits_per_second = 0;
    };
    // The asynchronous encoder wants a picture.
    struct NeedInput {};
    // The asynchronous encoder has an access unit.
    struct HaveOutput {};
    // The event thread has stopped.
    struct EventsEnded {};

    std::variant<Frame, Bitrate, NeedInput, HaveOutput, EventsEnded> kind;
};

namespace detail {

struct EncoderChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<EncoderMessage> items;
    std::size_t senders = 1;  // the holders that keep the channel open
    bool receiver_alive = true;
};

}  // namespace detail

class EncoderEventSender;

// A sender that keeps the channel open: the receiver waits for more while one exists.
class EncoderSender {
public:
    EncoderSender(const EncoderSender& other);
    EncoderSender(EncoderSender&& other) noexcept = default;
    EncoderSender& operator=(EncoderSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~EncoderSender();

    // Queues the message; false (and the message dropped) once the receiver is gone.
    bool send(EncoderMessage message) const;
    // Queues a Frame message in place of a frame that still waits, which comes back in
    // `displaced` (its keyframe wish passed on); false once the receiver is gone. `in_flight`,
    // when given, counts the frames queued: raised for a frame that displaced none, in the same
    // step as the queueing.
    bool send_newest_frame(EncoderMessage message, std::optional<EncoderMessage>& displaced,
                           std::atomic<std::uint64_t>* in_flight = nullptr) const;
    // A sender for the channel that does not keep it open.
    EncoderEventSender event_sender() const;

private:
    friend std::pair<EncoderSender, class EncoderReceiver> encoder_channel();
    explicit EncoderSender(std::shared_ptr<detail::EncoderChannelState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::EncoderChannelState> state_;
};

// A sender that does not keep the channel open, for the encoder's own threads: the channel ends
// for the receiver once every `EncoderSender` is gone, however many of these remain. Its sends
// fail from then on.
class EncoderEventSender {
public:
    bool send(EncoderMessage message) const;

private:
    friend class EncoderSender;
    explicit EncoderEventSender(std::shared_ptr<detail::EncoderChannelState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::EncoderChannelState> state_;
};

class EncoderReceiver {
public:
    EncoderReceiver(EncoderReceiver&& other) noexcept = default;
    EncoderReceiver& operator=(EncoderReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~EncoderReceiver();

    // Blocks for the next message; none once every EncoderSender is gone and nothing is left.
    std::optional<EncoderMessage> recv();

private:
    friend std::pair<EncoderSender, EncoderReceiver> encoder_channel();
    explicit EncoderReceiver(std::shared_ptr<detail::EncoderChannelState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::EncoderChannelState> state_;
};

std::pair<EncoderSender, EncoderReceiver> encoder_channel();

// Hands a picture to the encoder thread in place of one that still waits. `in_flight` counts the
// pictures sent and not yet taken: it goes up with the send and stays up after a successful one
// (the encode loop takes it back); a displaced picture and one the gone encoder thread cannot
// take are dropped and not counted; `skipped`, when given, counts the displaced ones.
bool send_frame(const EncoderSender& sender, std::atomic<std::uint64_t>& in_flight, CapturedFrame frame,
                bool keyframe, std::atomic<std::uint32_t>* skipped = nullptr);

}  // namespace corvane::host
