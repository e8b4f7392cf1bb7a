// Input, cursor, pen and sound datagrams from a peer: any bytes must decode to nothing or to a
// value that encodes back to the bytes it was read from (apart from what the decoder normalises).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/pen_recovery.hpp"

using namespace corvane::protocol;

namespace {

void check_input(std::span<const std::uint8_t> bytes) {
    const auto datagram = decode_datagram(bytes);
    if (!datagram) return;
    const auto encoded = encode_datagram(*datagram);
    if (encoded.size() > bytes.size() || encoded[0] != bytes[0]) __builtin_trap();
    const auto code = static_cast<DatagramCode>(bytes[0]);
    if (code != DatagramCode::Pen) {
        // Everything but the cursor's unused flag bits comes back byte for byte.
        std::uint8_t expected[16];
        std::memcpy(expected, bytes.data(), encoded.size());
        if (code == DatagramCode::Cursor) expected[7] &= 3;
        if (std::memcmp(expected, encoded.data(), encoded.size()) != 0) __builtin_trap();
    }
    const auto again = decode_datagram(encoded);
    if (!again || encode_datagram(*again) != encoded) __builtin_trap();
}

void check_pen(std::span<const std::uint8_t> bytes) {
    const auto datagram = decode_pen_datagram(bytes);
    if (!datagram) return;
    const auto encoded = encode_pen_datagram(*datagram);
    const std::size_t expected_size =
        datagram->has_history ? 15 + 10 * datagram->history.size() : 13;
    if (encoded.size() != expected_size || encoded.size() > bytes.size()) __builtin_trap();
    if (decode_pen_datagram(encoded) != datagram) __builtin_trap();
    for (const auto& sample : datagram->history) {
        if (sample.tilt_x < -90 || sample.tilt_x > 90 || sample.twist >= 360) __builtin_trap();
    }

    // A host that last accepted the pen sequence named by the datagram's own sequence number.
    PenRecovery recovery{.seen = true, .last_pen_sequence = datagram->sequence};
    const auto samples = recover_pen_samples(recovery, *datagram);
    if (samples.size() > datagram->history.size() + 1) __builtin_trap();
    if (!samples.empty() && samples.back() != datagram->sample) __builtin_trap();
}

void check_audio(std::span<const std::uint8_t> bytes) {
    const auto datagram = decode_audio_datagram(bytes);
    if (!datagram) return;
    const auto encoded = encode_audio_datagram(*datagram);
    if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_input(bytes);
    check_pen(bytes);
    check_audio(bytes);
    return 0;
}
