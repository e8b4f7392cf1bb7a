// Sound packets as a peer sends them, numbered as it likes: nothing may crash, the queue never
// holds more than 200 ms after a packet, and a take never gives more than was asked.
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/audio/audio_receiver.hpp"
#include "corvane/audio/sound_format.hpp"

using namespace corvane::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned channels = (data[0] & 1) + 1;
    auto receiver = AudioReceiver::create(channels);
    if (!receiver) __builtin_trap();
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    // Records: sequence (2 bytes), packet length (2 bytes, up to 1100), frames to take (1 byte),
    // then the packet.
    while (rest.size() >= 5) {
        const auto sequence = static_cast<std::uint16_t>(rest[0] << 8 | rest[1]);
        const std::size_t length = std::min<std::size_t>((rest[2] << 8 | rest[3]) % 1101, rest.size() - 5);
        const std::size_t take = rest[4] * 16;
        const auto packet = rest.subspan(5, length);
        rest = rest.subspan(5 + length);
        receiver->receive_packet(sequence, packet);
        if (receiver->queued_values() > frame_values(channels) * 10) __builtin_trap();
        if (receiver->take_samples(take).size() > take * channels) __builtin_trap();
    }
    return 0;
}
