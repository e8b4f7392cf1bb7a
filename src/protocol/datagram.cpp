/*
 * Packs input, pen and audio events into small binary datagrams and unpacks them again. All share
 * a header of one code byte and a 16-bit sequence number, and the body's layout follows from the
 * code. For input, the variant index selects code and length when encoding, and the code selects
 * them when decoding. Decoders return nothing for short or out-of-range data, and the writers and
 * readers must keep the same field order because nothing in the bytes marks a field.
 */
#include "corvane/protocol/datagram.hpp"

#include <array>
#include <bit>

#include "corvane/base/big_endian.hpp"

namespace corvane::protocol {
namespace {

using namespace big_endian;

// Three 16-bit values, two tilt bytes and a 16-bit twist: 6 + 2 + 2 = 10 bytes.
constexpr std::size_t kPenSampleSize = 10;
// The extra 2 bytes are the pen sequence between the current sample and the history, so the
// history starts at 3 + 10 + 2 = 15.
constexpr std::size_t kPenHistoryOffset = kDatagramHeaderSize + kPenSampleSize + 2;

// Wire code and total length of each InputDatagram body, by variant index.
constexpr std::array<DatagramCode, 9> kCodes = {
    DatagramCode::PointerRelative, DatagramCode::PointerAbsolute, DatagramCode::Scroll,
    DatagramCode::Gesture,         DatagramCode::Wheel,           DatagramCode::PointerPixel,
    DatagramCode::GamepadState,    DatagramCode::Pen,             DatagramCode::Cursor,
};
// Each length includes the 3-byte header. The pad state, for example, is 3 + 1 for the pad + 2 for
// buttons + 2 for triggers + 8 for sticks = 16. Change a body's layout and its entry here must
// change too, as decode_datagram relies on it for bounds.
constexpr std::array<std::size_t, 9> kLengths = {11, 7, 13, 8, 7, 7, 16, 13, 12};
// Checks the count only; the order of the codes must be kept by hand to match the variant.
static_assert(std::variant_size_v<InputDatagram::Body> == kCodes.size());

// The float's bits are sent unchanged, so a value survives the round trip exactly.
void append_f32(std::vector<std::uint8_t>& out, float value) {
    append_u32(out, std::bit_cast<std::uint32_t>(value));
}

float load_f32(const std::uint8_t* p) { return std::bit_cast<float>(load_u32(p)); }

// Reinterprets the 16 bits as two's complement: 0xFFFF loads as -1.
std::int16_t load_i16(const std::uint8_t* p) { return static_cast<std::int16_t>(load_u16(p)); }

void append_i16(std::vector<std::uint8_t>& out, std::int16_t value) {
    append_u16(out, static_cast<std::uint16_t>(value));
}

void append_header(std::vector<std::uint8_t>& out, DatagramCode code, std::uint16_t sequence) {
    append_u8(out, static_cast<std::uint8_t>(code));
    append_u16(out, sequence);
}

void append_pen_sample(std::vector<std::uint8_t>& out, const PenSample& sample) {
    append_u16(out, sample.x);
    append_u16(out, sample.y);
    append_u16(out, sample.pressure);
    // A negative tilt goes out as its two's complement byte, so -45 is sent as 211 and
    // load_pen_sample casts it back.
    append_u8(out, static_cast<std::uint8_t>(sample.tilt_x));
    append_u8(out, static_cast<std::uint8_t>(sample.tilt_y));
    append_u16(out, sample.twist);
}

PenSample load_pen_sample(const std::uint8_t* p) {
    // Angles are clamped on loading only; append_pen_sample writes them as given.
    return clamp_pen_angles(PenSample{
        .x = load_u16(p),
        .y = load_u16(p + 2),
        .pressure = load_u16(p + 4),
        .tilt_x = static_cast<std::int8_t>(p[6]),
        .tilt_y = static_cast<std::int8_t>(p[7]),
        .twist = load_u16(p + 8),
    });
}

// Writes the bytes after the header, with one overload for each variant alternative. An
// alternative without a matching overload makes std::visit fail to compile.
struct BodyWriter {
    std::vector<std::uint8_t>& out;

    void operator()(const InputDatagram::PointerRelative& b) const {
        append_f32(out, b.dx);
        append_f32(out, b.dy);
    }
    void operator()(const InputDatagram::PointerAbsolute& b) const {
        append_u16(out, b.x);
        append_u16(out, b.y);
    }
    void operator()(const InputDatagram::Scroll& b) const {
        append_f32(out, b.dx);
        append_f32(out, b.dy);
        append_u8(out, b.first_extra);
        append_u8(out, b.second_extra);
    }
    void operator()(const InputDatagram::Gesture& b) const {
        append_f32(out, b.value);
        append_u8(out, b.phase);
    }
    void operator()(const InputDatagram::Wheel& b) const {
        append_i16(out, b.dx);
        append_i16(out, b.dy);
    }
    void operator()(const InputDatagram::PointerPixel& b) const {
        append_i16(out, b.dx);
        append_i16(out, b.dy);
    }
    void operator()(const InputDatagram::GamepadState& b) const {
        append_u8(out, b.pad);
        append_u16(out, b.report.buttons);
        append_u8(out, b.report.left_trigger);
        append_u8(out, b.report.right_trigger);
        append_i16(out, b.report.left_x);
        append_i16(out, b.report.left_y);
        append_i16(out, b.report.right_x);
        append_i16(out, b.report.right_y);
    }
    void operator()(const InputDatagram::PenSample& b) const { append_pen_sample(out, b.sample); }
    void operator()(const InputDatagram::Cursor& b) const {
        append_u16(out, b.x);
        append_u16(out, b.y);
        // Bit 0 is on_display and bit 1 is in_picture, so a cursor with both set sends 3.
        append_u8(out, static_cast<std::uint8_t>((b.on_display ? 1 : 0) | (b.in_picture ? 2 : 0)));
        append_u32(out, b.shape_id);
    }
};

// The body of a datagram whose code is known and whose length is at least the body's; nothing
// when a value is out of range. `p` points just past the header.
std::optional<InputDatagram::Body> read_body(DatagramCode code, const std::uint8_t* p) {
    switch (code) {
    case DatagramCode::PointerRelative:
        return InputDatagram::PointerRelative{load_f32(p), load_f32(p + 4)};
    case DatagramCode::PointerAbsolute:
        return InputDatagram::PointerAbsolute{load_u16(p), load_u16(p + 2)};
    case DatagramCode::Scroll:
        // Valid extras are 0 to 5 for the first and 0 to 3 for the second; anything above drops
        // the whole datagram.
        if (p[8] >= 6 || p[9] >= 4) return std::nullopt;
        return InputDatagram::Scroll{load_f32(p), load_f32(p + 4), p[8], p[9]};
    case DatagramCode::Gesture:
        // Phases run from 1 to 4, so a zero byte is refused as well.
        if (p[4] < 1 || p[4] > 4) return std::nullopt;
        return InputDatagram::Gesture{load_f32(p), p[4]};
    case DatagramCode::Wheel:
        return InputDatagram::Wheel{load_i16(p), load_i16(p + 2)};
    case DatagramCode::PointerPixel:
        return InputDatagram::PointerPixel{load_i16(p), load_i16(p + 2)};
    case DatagramCode::GamepadState:
        // Pads are numbered 0 to 3.
        if (p[0] > 3) return std::nullopt;
        return InputDatagram::GamepadState{
            p[0], GamepadReport{load_u16(p + 1), p[3], p[4], load_i16(p + 5), load_i16(p + 7),
                                load_i16(p + 9), load_i16(p + 11)}};
    case DatagramCode::Pen:
        return InputDatagram::PenSample{load_pen_sample(p)};
    case DatagramCode::Cursor:
        // Only the two low flag bits are read; the others are ignored and do not cause a refusal.
        return InputDatagram::Cursor{load_u16(p), load_u16(p + 2), (p[4] & 1) != 0,
                                     (p[4] & 2) != 0, load_u32(p + 5)};
    default:
        return std::nullopt;
    }
}

// The total length a code needs, or 0 for codes that are no input datagram.
std::size_t input_length(std::uint8_t code) {
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        if (static_cast<std::uint8_t>(kCodes[i]) == code) return kLengths[i];
    }
    return 0;
}

}  // namespace

// Compares sequence numbers across the 16-bit wrap by taking the signed distance. Candidate 2
// against reference 65535 gives 3 and is newer; the reverse gives -3 and is not. Equal numbers
// give 0, so a duplicate is not newer, and at a distance of exactly 32768 neither counts as newer.
bool is_newer_sequence(std::uint16_t candidate, std::uint16_t reference) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(candidate - reference)) >= 1;
}

std::vector<std::uint8_t> encode_datagram(const InputDatagram& datagram) {
    const std::size_t index = datagram.body.index();
    std::vector<std::uint8_t> out;
    out.reserve(kLengths[index]);
    append_header(out, kCodes[index], datagram.sequence);
    std::visit(BodyWriter{out}, datagram.body);
    return out;
}

// Bytes beyond the code's length are ignored. A pen datagram with history therefore decodes here
// too, giving its current sample alone; decode_pen_datagram gets the rest.
std::optional<InputDatagram> decode_datagram(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kDatagramHeaderSize) return std::nullopt;
    const std::size_t length = input_length(bytes[0]);
    // The length comes first for every code, so no range check reads past the end.
    if (length == 0 || bytes.size() < length) return std::nullopt;
    auto body = read_body(static_cast<DatagramCode>(bytes[0]), bytes.data() + kDatagramHeaderSize);
    if (!body) return std::nullopt;
    return InputDatagram{load_u16(bytes.data() + 1), std::move(*body)};
}

std::vector<std::uint8_t> encode_pen_datagram(const PenDatagram& datagram) {
    std::vector<std::uint8_t> out;
    out.reserve(kPenHistoryOffset + kPenSampleSize * datagram.history.size());
    append_header(out, DatagramCode::Pen, datagram.sequence);
    append_pen_sample(out, datagram.sample);
    // Without has_history, the pen sequence and any samples in history are left out and the result
    // ends after 13 bytes.
    if (!datagram.has_history) return out;
    append_u16(out, datagram.pen_sequence);
    for (const auto& sample : datagram.history) append_pen_sample(out, sample);
    return out;
}

std::optional<PenDatagram> decode_pen_datagram(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kMinimum = kDatagramHeaderSize + kPenSampleSize;
    if (bytes.size() < kMinimum || bytes[0] != static_cast<std::uint8_t>(DatagramCode::Pen)) {
        return std::nullopt;
    }
    PenDatagram datagram;
    datagram.sequence = load_u16(bytes.data() + 1);
    datagram.sample = load_pen_sample(bytes.data() + kDatagramHeaderSize);
    // A length of 13 or 14 bytes cannot hold the pen sequence, so the current sample is returned
    // alone. From 15 bytes on has_history is set, even when no samples follow.
    if (bytes.size() < kPenHistoryOffset) return datagram;
    datagram.has_history = true;
    datagram.pen_sequence = load_u16(bytes.data() + kMinimum);
    // The division drops a partial sample at the end: 38 bytes give (38 - 15) / 10 = 2 samples and
    // 3 ignored bytes.
    const std::size_t count = (bytes.size() - kPenHistoryOffset) / kPenSampleSize;
    datagram.history.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        datagram.history.push_back(
            load_pen_sample(bytes.data() + kPenHistoryOffset + i * kPenSampleSize));
    }
    return datagram;
}

std::vector<std::uint8_t> encode_audio_datagram(const AudioDatagram& datagram) {
    std::vector<std::uint8_t> out;
    out.reserve(kDatagramHeaderSize + 1 + datagram.packet.size());
    // The microphone flag is not sent as a field; the choice of code carries it, and the decoder
    // restores it from there.
    append_header(out, datagram.microphone ? DatagramCode::Microphone : DatagramCode::HostSound,
                  datagram.sequence);
    append_u8(out, datagram.channels);
    out.insert(out.end(), datagram.packet.begin(), datagram.packet.end());
    return out;
}

std::optional<AudioDatagram> decode_audio_datagram(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kHead = kDatagramHeaderSize + 1;
    // The packet must hold at least one byte, so a datagram of just the 4-byte head is refused, as
    // is a packet longer than kMaxOpusPacket.
    if (bytes.size() <= kHead || bytes.size() > kHead + kMaxOpusPacket) return std::nullopt;
    const auto code = static_cast<DatagramCode>(bytes[0]);
    if (code != DatagramCode::Microphone && code != DatagramCode::HostSound) return std::nullopt;
    // The channel count is the byte right after the header; its read is covered by the length
    // check above.
    const std::uint8_t channels = bytes[3];
    if (channels != 1 && channels != 2) return std::nullopt;
    return AudioDatagram{
        .microphone = code == DatagramCode::Microphone,
        .sequence = load_u16(bytes.data() + 1),
        .channels = channels,
        .packet = {bytes.begin() + kHead, bytes.end()},
    };
}

}  // namespace corvane::protocol
