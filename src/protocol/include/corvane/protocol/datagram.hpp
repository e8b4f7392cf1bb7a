#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "corvane/protocol/pen_sample.hpp"

// Input, cursor, pen and sound datagrams: one message per unreliable datagram, never split.
// Every datagram starts with a code byte and a big-endian 16-bit sequence number; decoders give
// nothing for a datagram that is too short, has an unknown code or a value out of range, and the
// receiver drops it.
namespace corvane::protocol {

enum class DatagramCode : std::uint8_t {
    PointerRelative = 1,
    PointerAbsolute = 2,
    Scroll = 3,
    Gesture = 4,
    Microphone = 5,
    Wheel = 6,
    PointerPixel = 7,
    GamepadState = 8,
    Pen = 9,
    Cursor = 16,
    HostSound = 17,
};

inline constexpr std::size_t kDatagramHeaderSize = 3;

// True when sequence number `candidate` is newer than `reference`: their difference modulo 65536,
// read as a signed 16-bit number, is at least 1. Counters wrap from 65535 to 0.
bool is_newer_sequence(std::uint16_t candidate, std::uint16_t reference);

// The controller state of one slot, in XInput's field order and meaning.
struct GamepadReport {
    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t left_x = 0;
    std::int16_t left_y = 0;
    std::int16_t right_x = 0;
    std::int16_t right_y = 0;

    friend bool operator==(const GamepadReport&, const GamepadReport&) = default;
};

// One decoded input or cursor datagram: the sequence number and one of nine bodies.
struct InputDatagram {
    // Relative pointer motion, in the unit the client's pointer path and the injector agree on.
    struct PointerRelative {
        float dx = 0;
        float dy = 0;

        friend bool operator==(const PointerRelative&, const PointerRelative&) = default;
    };
    // Position on the shared display in units of 1/65535 (see display_units).
    struct PointerAbsolute {
        std::uint16_t x = 0;
        std::uint16_t y = 0;

        friend bool operator==(const PointerAbsolute&, const PointerAbsolute&) = default;
    };
    // Horizontal first. The extra bytes are reserved: the first must be below 6, the second
    // below 4; this client writes 0 and the host ignores them.
    struct Scroll {
        float dx = 0;
        float dy = 0;
        std::uint8_t first_extra = 0;
        std::uint8_t second_extra = 0;

        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    // A zoom gesture; phase 1 to 4 as in the "gesture" control message.
    struct Gesture {
        float value = 0;
        std::uint8_t phase = 1;

        friend bool operator==(const Gesture&, const Gesture&) = default;
    };
    // Signed wheel amounts, horizontal first.
    struct Wheel {
        std::int16_t dx = 0;
        std::int16_t dy = 0;

        friend bool operator==(const Wheel&, const Wheel&) = default;
    };
    // Raw relative motion in counts.
    struct PointerPixel {
        std::int16_t dx = 0;
        std::int16_t dy = 0;

        friend bool operator==(const PointerPixel&, const PointerPixel&) = default;
    };
    // Controller slot 0 to 3 and its state.
    struct GamepadState {
        std::uint8_t pad = 0;
        GamepadReport report{};

        friend bool operator==(const GamepadState&, const GamepadState&) = default;
    };
    // A pen sample without history (the pen datagram with history is PenDatagram).
    struct PenSample {
        protocol::PenSample sample{};

        friend bool operator==(const PenSample&, const PenSample&) = default;
    };
    // Host to client: the pointer's position, whether it lies on the shared display, whether the
    // captured picture already shows it, and the shape announced by a "cursor" message.
    struct Cursor {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        bool on_display = false;
        bool in_picture = false;
        std::uint32_t shape_id = 0;

        friend bool operator==(const Cursor&, const Cursor&) = default;
    };

    using Body = std::variant<PointerRelative, PointerAbsolute, Scroll, Gesture, Wheel,
                              PointerPixel, GamepadState, PenSample, Cursor>;

    std::uint16_t sequence = 0;
    Body body;

    friend bool operator==(const InputDatagram&, const InputDatagram&) = default;
};

// The header, then the body's fields; a pen sample is written without history (13 bytes).
std::vector<std::uint8_t> encode_datagram(const InputDatagram& datagram);

// Codes 1, 2, 3, 4, 6, 7, 8, 9 and 16, at least as long as their fields (longer is accepted and
// the rest ignored), with their values in range. A pen sample's angles are clamped, its history
// not read.
std::optional<InputDatagram> decode_datagram(std::span<const std::uint8_t> bytes);

// The pen datagram (code 9) with its optional history of earlier samples, newest first.
struct PenDatagram {
    std::uint16_t sequence = 0;
    PenSample sample{};
    bool has_history = false;
    std::uint16_t pen_sequence = 0;  // only meaningful with history
    std::vector<PenSample> history{};  // newest first; at most 7 from this client

    friend bool operator==(const PenDatagram&, const PenDatagram&) = default;
};

// 13 bytes without history; 15 + 10 per earlier sample with it.
std::vector<std::uint8_t> encode_pen_datagram(const PenDatagram& datagram);

// Reads as many whole history samples as the datagram holds; a partial one at the end is
// ignored. Every sample's angles are clamped.
std::optional<PenDatagram> decode_pen_datagram(std::span<const std::uint8_t> bytes);

// One Opus packet: microphone (client to host, code 5) or host sound (code 17).
struct AudioDatagram {
    bool microphone = false;
    std::uint16_t sequence = 0;
    std::uint8_t channels = 0;  // 1 or 2
    std::vector<std::uint8_t> packet{};

    friend bool operator==(const AudioDatagram&, const AudioDatagram&) = default;
};

inline constexpr std::size_t kMaxOpusPacket = 1000;

std::vector<std::uint8_t> encode_audio_datagram(const AudioDatagram& datagram);

// Code 5 or 17, 1 or 2 channels, and a packet of 1 to 1000 bytes.
std::optional<AudioDatagram> decode_audio_datagram(std::span<const std::uint8_t> bytes);

}  // namespace corvane::protocol
