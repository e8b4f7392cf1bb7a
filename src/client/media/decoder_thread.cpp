#include "media/decoder_thread.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/thread_name.hpp"

namespace corvane::client {

DecoderHandle::DecoderHandle(Sender<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, std::thread thread)
    : inputs_(std::move(inputs)), flags_(std::move(flags)), thread_(std::move(thread)) {}

DecoderHandle::~DecoderHandle() {
    if (!thread_.joinable()) return;
    request_stop();
    thread_.join();
}

void DecoderHandle::submit_frame(protocol::VideoFrame frame) {
    DecoderInput input{DecoderInput::Decode{std::move(frame)}};
    (void)inputs_.try_send(std::move(input));
}

void DecoderHandle::set_hdr_output(bool on) { flags_->hdr_output.store(on, std::memory_order_relaxed); }

void DecoderHandle::request_stop() {
    flags_->stopping.store(true, std::memory_order_relaxed);
    // Wakes a thread that waits for a frame.
    (void)inputs_.try_send(DecoderInput{DecoderInput::Stop{}});
}

DecoderHandle spawn_decoder(PictureCallback callback, DecoderEnumerator enumerate) {
    auto [sender, receiver] = unbounded_channel<DecoderInput>();
    auto flags = std::make_shared<DecoderFlags>();
    std::thread thread;
    try {
        thread = start_thread("corvane-decoder", [receiver = std::move(receiver), flags, callback = std::move(callback),
                                                  enumerate = std::move(enumerate)]() mutable {
            decoder_thread(std::move(receiver), std::move(flags), std::move(callback), std::move(enumerate));
        });
    } catch (const std::system_error& error) {
        log::error("corvane::client", "could not start the decoder thread: {}", error.what());
        std::abort();
    }
    return DecoderHandle(std::move(sender), std::move(flags), std::move(thread));
}

void decoder_thread(Receiver<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, PictureCallback callback,
                    DecoderEnumerator enumerate) {
    // The thread waits for frames on a runtime of its own that runs only while it waits.
    Runtime waiting({.flavour = RuntimeFlavour::CurrentThread, .name = "corvane-decoder"});
    // Goes before the runtime: a sender wakes this thread through the runtime while it holds the
    // queue's lock, and letting go of the queue takes that lock, so the runtime is never taken
    // away under a sender that is still waking it (the handle's stop does exactly that).
    Receiver<DecoderInput> queue = std::move(inputs);
    VideoDecoder decoder(std::move(enumerate));
    for (;;) {
        std::optional<DecoderInput> input = waiting.block_on(queue.recv());
        if (!input || flags->stopping.load(std::memory_order_relaxed)) return;
        auto* decode = std::get_if<DecoderInput::Decode>(&input->value);
        if (!decode) return;
        decoder.decode(decode->frame, flags->hdr_output.load(std::memory_order_relaxed), callback);
    }
}

}  // namespace corvane::client
