#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "corvane/link/bytes.hpp"

// Video travels host to client, one encoded frame per unidirectional QUIC stream: a 17-byte
// header, then the frame bytes up to the stream's end. A frame that loses a packet then holds up
// only its own stream, never the frames behind it.
namespace corvane::link {

inline constexpr std::size_t kVideoStreamHeaderSize = 17;
// A reader stops a stream that would carry more than this.
inline constexpr std::size_t kMaxVideoFrameBytes = 33'554'432;
// The application error code a reader stops an oversized frame's stream with.
inline constexpr std::uint64_t kVideoFrameTooLargeCode = 2;
// The `prev` of the first frame the host queued: there was none before it.
inline constexpr std::uint64_t kNoPreviousFrame = std::numeric_limits<std::uint64_t>::max();

// seq (8 bytes big-endian), prev (8 bytes big-endian), flags (bit 0: keyframe; the other bits
// are written as 0 and ignored).
struct VideoStreamHeader {
    std::uint64_t seq = 0;
    std::uint64_t prev = kNoPreviousFrame;
    bool keyframe = false;

    friend bool operator==(const VideoStreamHeader&, const VideoStreamHeader&) = default;
};

ByteArray<kVideoStreamHeaderSize> encode_video_stream_header(const VideoStreamHeader& header);

// The header in the first 17 bytes; none when there are fewer.
std::optional<VideoStreamHeader> decode_video_stream_header(ByteView bytes);

// One frame as a stream reader hands it to the reorderer.
struct ReceivedFrame {
    Bytes data;
    std::uint64_t seq = 0;
    std::uint64_t prev = kNoPreviousFrame;
    bool keyframe = false;

    friend bool operator==(const ReceivedFrame&, const ReceivedFrame&) = default;
};

// What one stream reader gathers, fed the stream's bytes in order as they arrive.
class VideoStreamBuffer {
public:
    // Takes the next piece of the stream. False when the frame would grow beyond
    // kMaxVideoFrameBytes: the piece is not taken and the frame is lost.
    bool append(ByteView piece);

    // The frame once the stream has ended; none when it ended inside the header.
    std::optional<ReceivedFrame> finish() &&;

private:
    ByteArray<kVideoStreamHeaderSize> header_{};
    std::size_t header_filled_ = 0;
    Bytes data_;
};

}  // namespace corvane::link
