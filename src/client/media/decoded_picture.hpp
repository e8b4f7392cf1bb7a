#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/platform/shared_pictures.hpp"
#include "media/picture_conversion.hpp"
#include "media/picture_pool.hpp"

namespace corvane::client {

// One picture of the decoder thread for the window.
struct DecodedPicture {
    // Width × height × 4 bytes of RGBA, rows top to bottom; empty when `p010` or `shared` is
    // present. From the decoder's pool, to which it goes back when the picture goes.
    PictureBuffer rgba{};
    // The picture in memory the window lent (in its screen's order: blue, green, red, 255), when
    // it had a buffer of this size free; goes back to it unless it is shown.
    std::optional<platform::SharedPicture> shared{};
    // The 10-bit picture for the HDR view, when the window shows one.
    std::optional<P010Picture> p010{};
    // The visible size: the width and height the video frame carried.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // The host's capture time of the frame (microseconds, the host's clock), unchanged.
    std::uint64_t capture_time = 0;
    // From just after the frame became Annex B to the end of this picture's conversion.
    double decode_ms = 0;
    // The decoder thread's processor time over the same span: the work alone, which a busy
    // machine does not stretch as it stretches decode_ms (the tone mapping's helper threads
    // are not in it).
    double decode_cpu_ms = 0;
    // The stream is HDR: P010 pictures with the PQ transfer function.
    bool hdr = false;
};

// What the window's callback receives, one call per result: a picture or an error text.
using DecoderResult = std::variant<DecodedPicture, std::string>;

}  // namespace corvane::client
