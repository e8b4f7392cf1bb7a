#pragma once

#include <cstdint>
#include <functional>

#include "corvane/base/asio.hpp"

namespace corvane::link {

struct QueuedFrame;

// For tests: what the host's video writer does with one frame's stream.
struct VideoStreamFate {
    enum class Kind : std::uint8_t {
        Send,   // as always
        Delay,  // written once `gate` completes, while the frames behind it go on
        Reset,  // the header and half the frame, then the stream is reset: it never completes
        Hold,   // neither written nor released: it stays in flight
    };
    Kind kind = Kind::Send;
    std::function<asio::awaitable<void>()> gate{};
};

// Asked for every frame the writer takes from the queue; unset, every frame is sent.
using VideoStreamHook = std::function<VideoStreamFate(const QueuedFrame&)>;

}  // namespace corvane::link
