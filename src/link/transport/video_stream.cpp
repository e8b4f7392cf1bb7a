#include "transport/video_stream.hpp"

#include <algorithm>

namespace corvane::link {
namespace {

std::uint64_t read_big_endian_u64(ByteView bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

void write_big_endian_u64(std::uint64_t value, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
}

}  // namespace

ByteArray<kVideoStreamHeaderSize> encode_video_stream_header(const VideoStreamHeader& header) {
    ByteArray<kVideoStreamHeaderSize> bytes{};
    write_big_endian_u64(header.seq, std::span(bytes).subspan(0, 8));
    write_big_endian_u64(header.prev, std::span(bytes).subspan(8, 8));
    bytes[16] = header.keyframe ? 1 : 0;
    return bytes;
}

std::optional<VideoStreamHeader> decode_video_stream_header(ByteView bytes) {
    if (bytes.size() < kVideoStreamHeaderSize) return std::nullopt;
    return VideoStreamHeader{
        .seq = read_big_endian_u64(bytes.subspan(0, 8)),
        .prev = read_big_endian_u64(bytes.subspan(8, 8)),
        .keyframe = (bytes[16] & 1) != 0,
    };
}

bool VideoStreamBuffer::append(ByteView piece) {
    const std::size_t into_header = std::min(piece.size(), kVideoStreamHeaderSize - header_filled_);
    const ByteView body = piece.subspan(into_header);
    if (body.size() > kMaxVideoFrameBytes - data_.size()) return false;
    std::ranges::copy(piece.first(into_header), header_.begin() + header_filled_);
    header_filled_ += into_header;
    link::append(data_, body);
    return true;
}

std::optional<ReceivedFrame> VideoStreamBuffer::finish() && {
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
