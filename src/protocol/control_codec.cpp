/*
 * Turns control messages into JSON envelopes and back. Encoding visits the variant and writes its
 * body under "b" and its kind's name under "t". Decoding parses the envelope, looks up the kind by
 * name and calls the reader at that index. This relies on one shared order: the ControlKind
 * values, the alternatives of ControlMessage and the rows in control_kind.cpp must all agree.
 */
#include "corvane/protocol/control_codec.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "control_bodies.hpp"
#include "envelope_parser.hpp"

namespace corvane::protocol {

namespace {

using Decoded = std::expected<ControlMessage, ControlError>;
using KindReader = Decoded (*)(const Json& body);

// The pen's tilts are held to -90 to 90 degrees and its twist to 0 to 359 whatever the peer
// sent, so the injection code can rely on the ranges.
void settle_pen(PenState& pen) {
    pen.tilt_x = std::clamp<std::int8_t>(pen.tilt_x, -90, 90);
    pen.tilt_y = std::clamp<std::int8_t>(pen.tilt_y, -90, 90);
    // The twist wraps where the tilts clamp, because it is a full turn: 360 becomes 0 and 365
    // becomes 5.
    pen.twist = static_cast<std::uint16_t>(pen.twist % 360);
}

template <class Message>
Decoded read_message(const Json& body) {
    // "keyframe" and "listWindows" carry nothing; whatever body came is ignored.
    if constexpr (std::is_empty_v<Message>) {
        return Message{};
    } else {
        Message message{};
        if (auto status = read_value(body, message); !status) {
            return std::unexpected(ControlError::malformed(status.error().message()));
        }
        // Must follow read_value, which fills in the fields that are settled here.
        if constexpr (std::is_same_v<Message, PenState>) settle_pen(message);
        return message;
    }
}

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_message<std::variant_alternative_t<I, ControlMessage>>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kControlKindCount>{});

template <class Message>
void write_body(JsonWriter& writer, const Message& message) {
    // Empty messages still write "b" as {}, so the envelope has both keys for every kind.
    if constexpr (std::is_empty_v<Message>) {
        writer.begin_object();
        writer.end_object();
    } else {
        write_value(writer, message);
    }
}

}  // namespace

std::string encode_control(const ControlMessage& message) {
    std::string out;
    // A starting capacity, not a limit; longer messages make the string grow.
    out.reserve(128);
    JsonWriter writer(out);
    // The envelope's keys in byte order: "b" before "t".
    writer.begin_object();
    writer.key("b");
    std::visit([&](const auto& body) { write_body(writer, body); }, message);
    writer.key("t");
    writer.string(control_kind_name(control_kind(message)));
    writer.end_object();
    return out;
}

std::expected<ControlMessage, ControlError> decode_control(std::string_view bytes) {
    auto envelope = parse_envelope(bytes);
    if (!envelope) return std::unexpected(ControlError::malformed(envelope.error().message()));
    const auto kind = control_kind_from_name(envelope->kind);
    if (!kind) return std::unexpected(ControlError::unknown_kind(std::move(envelope->kind)));
    // The cast needs no bounds check, since control_kind_from_name returns only indexes found in
    // its table.
    return kReaders[static_cast<std::size_t>(*kind)](envelope->body);
}

std::expected<ControlMessage, ControlError> decode_control(std::span<const std::uint8_t> bytes) {
    return decode_control(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace corvane::protocol
