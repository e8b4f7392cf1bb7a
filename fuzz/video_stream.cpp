// Video streams as a host could send them, good or bad: each stream's bytes go through the
// stream buffer and every frame that comes out through the reorderer. Nothing may crash, a
// header must read back as written, frames must come out in increasing order and no more than
// 32 may be left waiting.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/video_reorderer.hpp"
#include "transport/video_stream.hpp"

using namespace corvane::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView rest(data, size);
    VideoReorderer reorderer;
    std::optional<std::uint64_t> last_out;
    // Each stream: one length byte, then that many bytes, cut in two at a point the data picks.
    while (rest.size() >= 2) {
        const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 2);
        const std::size_t cut = rest[1] % (length + 1);
        const ByteView stream = rest.subspan(2, length);
        rest = rest.subspan(2 + length);

        if (const auto header = decode_video_stream_header(stream)) {
            const auto bytes = encode_video_stream_header(*header);
            if (decode_video_stream_header(bytes) != header) __builtin_trap();
        }
        VideoStreamBuffer buffer;
        if (!buffer.append(stream.first(cut)) || !buffer.append(stream.subspan(cut))) __builtin_trap();
        auto frame = std::move(buffer).finish();
        if (frame.has_value() != (stream.size() >= kVideoStreamHeaderSize)) __builtin_trap();
        if (!frame) continue;

        for (const auto& out : reorderer.push(std::move(*frame))) {
            if (last_out && out.seq <= *last_out) __builtin_trap();
            last_out = out.seq;
        }
        if (reorderer.waiting() > kMaxWaitingFrames) __builtin_trap();
    }
    return 0;
}
