#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// How much may wait for the decoder. A host that sends faster than this client decodes would
// otherwise grow the client's memory without limit: beyond either bound the decoder has fallen
// behind, and frames are dropped up to the next keyframe, as a gap in the frame numbers drops
// them. 16 frames are a quarter of a second at 60 pictures a second; 64 MiB hold two of the
// largest frames the link delivers (32 MiB each), so a frame always fits an empty queue.
inline constexpr std::size_t kMaxQueuedFrames = 16;
inline constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

// The bytes a queued frame holds, as the bound counts them.
std::size_t queued_size(const protocol::VideoFrame& frame);

// The frames that wait for the decoder thread: added by the window's thread as it queues them,
// taken off by the decoder thread as it takes each one in hand.
class DecoderBacklog {
public:
    // Counts the frame in; false, counting nothing, when it would pass either bound.
    bool try_add(std::size_t bytes);
    // A frame left the queue (never below nothing: frames queued past the handle never counted).
    void remove(std::size_t bytes);

private:
    std::mutex mutex_;
    std::size_t frames_ = 0;
    std::size_t bytes_ = 0;
};

enum class SubmitResult : std::uint8_t {
    // Queued for the decoder, or thrown away unread because the thread has ended.
    Queued,
    // Dropped because the decoder is behind: this frame and every frame after it up to the next
    // keyframe that fits. The caller asks the host for a keyframe, as for a decoder error.
    Dropped,
};

// What the window sees of a running decoder.
class FrameDecoder {
public:
    virtual ~FrameDecoder() = default;
    // Queues a frame unless the decoder is behind (see SubmitResult). One thread submits.
    virtual SubmitResult submit_frame(protocol::VideoFrame frame) = 0;
    // Whether the HDR view shows; read before each frame.
    virtual void set_hdr_output(bool on) = 0;
};

// Flags the window writes and the thread reads, each on its own with relaxed ordering.
struct DecoderFlags {
    std::atomic<bool> hdr_output{false};
    // Set when the handle goes: the thread ends after the frame in hand.
    std::atomic<bool> stopping{false};
    DecoderBacklog backlog;
};

class DecoderHandle final : public FrameDecoder {
public:
    DecoderHandle(Sender<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, std::thread thread);
    DecoderHandle(DecoderHandle&&) noexcept = default;
    DecoderHandle& operator=(DecoderHandle&&) = delete;
    // Ends the thread after the frame it decodes (the queued ones are not decoded) and waits for it.
    ~DecoderHandle() override;

    SubmitResult submit_frame(protocol::VideoFrame frame) override;
    void set_hdr_output(bool on) override;

    // Asks the thread to end after the frame in hand without waiting for it; the destructor
    // still waits.
    void request_stop();

private:
    Sender<DecoderInput> inputs_;
    std::shared_ptr<DecoderFlags> flags_;
    std::thread thread_;
    // A frame was dropped for the bound: later frames need the next keyframe to decode.
    bool awaiting_keyframe_ = false;
};

// Starts the thread with a callback that may be called from it. The decoders come from the
// system unless a test hands in its own; the pictures go into memory the window lends, when it
// does (`shared`).
DecoderHandle spawn_decoder(PictureCallback callback,
                            DecoderEnumerator enumerate = platform::enumerate_hevc_decoders,
                            std::shared_ptr<platform::SharedPictures> shared = nullptr);

// The thread's body: decodes until Stop, until the handle is dropped or every sender is gone.
void decoder_thread(Receiver<DecoderInput> inputs, std::shared_ptr<DecoderFlags> flags, PictureCallback callback,
                    DecoderEnumerator enumerate, std::shared_ptr<platform::SharedPictures> shared = nullptr);

}  // namespace corvane::client
