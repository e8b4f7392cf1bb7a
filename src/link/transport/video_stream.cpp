/*
 * Packs a frame's header for the wire and rebuilds a frame from stream pieces cut at any point,
 * decoding the header only in finish.
 */
#include "transport/video_stream.hpp"

#include <algorithm>

#include "corvane/base/big_endian.hpp"

namespace corvane::link {

ByteArray<kVideoStreamHeaderSize> encode_video_stream_header(const VideoStreamHeader& header) {
    ByteArray<kVideoStreamHeaderSize> bytes{};
    big_endian::store(bytes.data(), header.seq);
    big_endian::store(bytes.data() + 8, header.prev);
    bytes[16] = header.keyframe ? 1 : 0;
    return bytes;
}

std::optional<VideoStreamHeader> decode_video_stream_header(ByteView bytes) {
    if (bytes.size() < kVideoStreamHeaderSize) return std::nullopt;
    return VideoStreamHeader{
        .seq = big_endian::load_u64(bytes.data()),
        .prev = big_endian::load_u64(bytes.data() + 8),
        .keyframe = (bytes[16] & 1) != 0,
    };
}

bool VideoStreamBuffer::append(ByteView piece) {
    // The header fills first: with 10 of its 17 bytes in place, a 20-byte piece gives 7 to the
    // header and 13 to the frame.
    const std::size_t into_header = std::min(piece.size(), kVideoStreamHeaderSize - header_filled_);
    const ByteView body = piece.subspan(into_header);
    // Checked before anything is copied, so a refused piece changes nothing; data_ never exceeds
    // the limit, so the subtraction cannot wrap.
    if (body.size() > kMaxVideoFrameBytes - data_.size()) return false;
    std::ranges::copy(piece.first(into_header), header_.begin() + header_filled_);
    header_filled_ += into_header;
    link::append(data_, body);
    return true;
}

std::optional<ReceivedFrame> VideoStreamBuffer::finish() && {
    // A full header with nothing after it still gives a frame, with empty data.
    if (header_filled_ < kVideoStreamHeaderSize) return std::nullopt;
    const auto header = decode_video_stream_header(header_);
    return ReceivedFrame{
        .data = std::move(data_),
        .seq = header->seq,
        .prev = header->prev,
        .keyframe = header->keyframe,
    };
}

}  // namespace corvane::link
