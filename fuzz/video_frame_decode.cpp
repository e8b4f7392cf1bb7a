// Video frame messages from a peer: any bytes must give an error or a frame that encodes back to
// the same message (apart from the unused flag bits and an empty list of parameter sets).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/protocol/hevc.hpp"
#include "corvane/protocol/video_frame.hpp"

using namespace corvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto frame = decode_video_frame(bytes);
    if (!frame) {
        if (frame.error().message().empty()) __builtin_trap();
        return 0;
    }
    const auto encoded = encode_video_frame(*frame);
    if (decode_video_frame(encoded) != frame) __builtin_trap();

    const bool sets_flag = (bytes[1] & 2) != 0;
    const bool written_alike = !sets_flag || !frame->parameter_sets.empty();
    if (written_alike) {
        if (encoded.size() != bytes.size() || encoded[1] != (bytes[1] & 3)) __builtin_trap();
        if (!std::equal(encoded.begin() + 2, encoded.end(), bytes.begin() + 2)) __builtin_trap();
    } else if (encoded.size() + 1 != bytes.size()) {
        __builtin_trap();  // only the count byte 0 is gone
    }

    // The client's next step: its payload rebuilt as Annex B, or refused.
    const auto annexb = frame_to_annexb(frame->parameter_sets, frame->payload);
    if (annexb) {
        std::size_t expected = frame->payload.size();
        for (const auto& set : frame->parameter_sets) expected += 4 + set.size();
        if (annexb->size() != expected) __builtin_trap();
    }
    return 0;
}
