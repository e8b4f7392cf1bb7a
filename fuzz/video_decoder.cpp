// Video frames from a host through the client's decoder, with libavcodec's HEVC decoder behind
// it: any bytes must give pictures or error texts, never a read outside a picture's buffer. The
// input is one video frame message (its declared size may disagree with the stream inside); it is
// decoded as a keyframe, then once more as sent, so both a fresh and a running decoder see it.
// Every declared size is taken, up to 65535 a side: one no stream has must be refused before
// anything is reserved for it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

extern "C" {
#include <libavutil/log.h>
}

#include "corvane/protocol/video_frame.hpp"
#include "media/video_decoder.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    auto frame = protocol::decode_video_frame(std::span<const std::uint8_t>(data, size));
    if (!frame) return 0;

    client::VideoDecoder decoder;
    client::PictureCallback check = [&frame](client::DecoderResult result) {
        if (const auto* text = std::get_if<std::string>(&result)) {
            if (text->empty()) __builtin_trap();
            return;
        }
        const auto& picture = std::get<client::DecodedPicture>(result);
        if (picture.width != frame->width || picture.height != frame->height) __builtin_trap();
        if (!picture.p010 && picture.rgba.size() != picture.width * picture.height * 4) __builtin_trap();
    };
    const bool sent_as_keyframe = frame->keyframe;
    frame->keyframe = true;
    decoder.decode(*frame, false, check);
    frame->keyframe = sent_as_keyframe;
    decoder.decode(*frame, true, check);
    return 0;
}
