#include "media/decoder_thread.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/thread_name.hpp"

namespace corvane::client {

std::size_t queued_size(const protocol::VideoFrame& frame) {
    std::size_t bytes = sizeof frame + frame.payload.size();
    for (const auto& set : frame.parameter_sets) bytes += set.size();
    return bytes;
}

bool DecoderBacklog::try_add(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (frames_ + 1 > kMaxQueuedFrames || bytes_ + bytes > kMaxQueuedBytes) return false;
    ++frames_;
    bytes_ += bytes;
    return true;
}

void DecoderBacklog::remove(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    frames_ -= std::min<std::size_t>(frames_, 1);
    bytes_ -= std::min(bytes_, bytes);
}

DecoderHandle::DecoderHandle(Sender<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, std::thread thread)
    : inputs_(std::move(inputs)), flags_(std::move(flags)), thread_(std::move(thread)) {}

DecoderHandle::~DecoderHandle() {
    if (!thread_.joinable()) return;
    request_stop();
    thread_.join();
}

SubmitResult DecoderHandle::submit_frame(protocol::VideoFrame frame) {
    // Later frames refer to a dropped one: only a keyframe starts the picture again.
    if (awaiting_keyframe_ && !frame.keyframe) return SubmitResult::Dropped;
    const std::size_t bytes = queued_size(frame);
    if (!flags_->backlog.try_add(bytes)) {
        awaiting_keyframe_ = true;
        return SubmitResult::Dropped;
    }
    awaiting_keyframe_ = false;
    DecoderInput input{DecoderInput::Decode{std::move(frame)}};
    if (!inputs_.try_send(std::move(input))) flags_->backlog.remove(bytes);
    return SubmitResult::Queued;
}

void DecoderHandle::set_hdr_output(bool on) { flags_->hdr_output.store(on, std::memory_order_relaxed); }

void DecoderHandle::request_stop() {
    flags_->stopping.store(true, std::memory_order_relaxed);
    // Wakes a thread that waits for a frame.
    (void)inputs_.try_send(DecoderInput{DecoderInput::Stop{}});
}

DecoderHandle spawn_decoder(PictureCallback callback, DecoderEnumerator enumerate,
                            std::shared_ptr<platform::SharedPictures> shared) {
    auto [sender, receiver] = unbounded_channel<DecoderInput>();
    auto flags = std::make_shared<DecoderFlags>();
    std::thread thread;
    try {
        thread = start_thread("corvane-decoder", [receiver = std::move(receiver), flags, callback = std::move(callback),
                                                  enumerate = std::move(enumerate),
                                                  shared = std::move(shared)]() mutable {
            decoder_thread(std::move(receiver), std::move(flags), std::move(callback), std::move(enumerate),
                           std::move(shared));
        });
    } catch (const std::system_error& error) {
        log::error("corvane::client", "could not start the decoder thread: {}", error.what());
        std::abort();
    }
    return DecoderHandle(std::move(sender), std::move(flags), std::move(thread));
}

void decoder_thread(Receiver<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, PictureCallback callback,
                    DecoderEnumerator enumerate, std::shared_ptr<platform::SharedPictures> shared) {
    // The thread waits for frames on a runtime of its own that runs only while it waits.
    Runtime waiting({.flavour = RuntimeFlavour::CurrentThread, .name = "corvane-decoder"});
    // Goes before the runtime: a sender wakes this thread through the runtime while it holds the
    // queue's lock, and letting go of the queue takes that lock, so the runtime is never taken
    // away under a sender that is still waking it (the handle's stop does exactly that).
    Receiver<DecoderInput> queue = std::move(inputs);
    VideoDecoder decoder(std::move(enumerate), std::move(shared));
    for (;;) {
        std::optional<DecoderInput> input = waiting.block_on(queue.recv());
        if (!input || flags->stopping.load(std::memory_order_relaxed)) return;
        auto* decode = std::get_if<DecoderInput::Decode>(&input->value);
        if (!decode) return;
        flags->backlog.remove(queued_size(decode->frame));
        decoder.decode(decode->frame, flags->hdr_output.load(std::memory_order_relaxed), callback);
    }
}

}  // namespace corvane::client
