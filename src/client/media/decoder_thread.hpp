#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <variant>

#include "corvane/base/channel.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "media/video_decoder.hpp"

// The thread "corvane-decoder": it takes the session's video frames in order, decodes them and
// hands each picture or error text to the window's callback, on this thread. The window starts
// it when a session begins and ends it by dropping the handle.
namespace corvane::client {

struct DecoderInput {
    struct Decode {
        protocol::VideoFrame frame;
    };
    struct Stop {};
    std::variant<Decode, Stop> value;
};

// What the window sees of a running decoder.
class FrameDecoder {
public:
    virtual ~FrameDecoder() = default;
    // Queues a frame; dropped without a word when the thread has ended.
    virtual void submit_frame(protocol::VideoFrame frame) = 0;
    // Whether the HDR view shows; read before each frame.
    virtual void set_hdr_output(bool on) = 0;
};

// Flags the window writes and the thread reads, each on its own with relaxed ordering.
struct DecoderFlags {
    std::atomic<bool> hdr_output{false};
    // Set when the handle goes: the thread ends after the frame in hand.
    std::atomic<bool> stopping{false};
};

class DecoderHandle final : public FrameDecoder {
public:
    DecoderHandle(Sender<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, std::thread thread);
    DecoderHandle(DecoderHandle&&) noexcept = default;
    DecoderHandle& operator=(DecoderHandle&&) = delete;
    // Ends the thread after the frame it decodes (the queued ones are not decoded) and waits for it.
    ~DecoderHandle() override;

    void submit_frame(protocol::VideoFrame frame) override;
    void set_hdr_output(bool on) override;

    // Asks the thread to end after the frame in hand without waiting for it; the destructor
    // still waits.
    void request_stop();

private:
    Sender<DecoderInput> inputs_;
    std::shared_ptr<DecoderFlags> flags_;
    std::thread thread_;
};

// Starts the thread with a callback that may be called from it. The decoders come from the
// system unless a test hands in its own.
DecoderHandle spawn_decoder(PictureCallback callback,
                            DecoderEnumerator enumerate = platform::enumerate_hevc_decoders);

// The thread's body: decodes until Stop, until the handle is dropped or every sender is gone.
void decoder_thread(Receiver<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, PictureCallback callback,
                    DecoderEnumerator enumerate);

}  // namespace corvane::client
