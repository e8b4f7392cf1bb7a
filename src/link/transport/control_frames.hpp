#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace corvane::link {

// The largest control message a peer may announce.
inline constexpr std::uint32_t kMaxControlMessage = 1'048'576;

// The 4-byte big-endian length that goes before each control message on the control stream.
std::array<std::uint8_t, 4> control_length_prefix(std::uint32_t length);

// More bytes are needed for the next message.
struct ControlNeedMore {};
// One whole message, without its length.
struct ControlMessage {
    std::vector<std::uint8_t> bytes;
};
// The peer announced a message over kMaxControlMessage bytes: the stream is unusable.
struct ControlTooLarge {
    std::uint32_t length;
};
using ControlReadStep = std::variant<ControlNeedMore, ControlMessage, ControlTooLarge>;

// Takes the control stream apart into its messages, whatever pieces its bytes arrive in.
class ControlFrameReader {
public:
    // Uses bytes from the front of `input` (moving it on) until one message is complete, a length
    // is refused, or the input is used up. Once a length is refused, every read swallows its
    // input and gives ControlTooLarge again: nothing after it can be trusted to be a message.
    ControlReadStep read(std::span<const std::uint8_t>& input);

private:
    std::array<std::uint8_t, 4> header_{};
    std::size_t header_size_ = 0;
    std::vector<std::uint8_t> message_;
    std::size_t expected_ = 0;
    bool refused_ = false;
    std::uint32_t refused_length_ = 0;
};

}  // namespace corvane::link
