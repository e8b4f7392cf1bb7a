#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/signal.hpp"

// What travels as text on the socket to the signalling service: the service's frames to a
// device (`FromService`), the frames a device sends (msg, kick, admit) and the keep-alive words.
namespace corvane::link {

// The keep-alive words: bare texts, never JSON. A device sends "ping"; the service's "pong" is
// recognised by byte equality and never parsed.
inline constexpr std::string_view kPingText = "ping";
inline constexpr std::string_view kPongText = "pong";

// The service's confirmation that this connection is in the room.
struct Joined {
    std::string peer;
    std::string seen;
};

// To a host: a connection joined its room.
struct Join {
    std::string peer;
    std::string seen;
};

// A connection left the room.
struct Leave {
    std::string peer;
};

// A signal relayed from another connection; at the host "peer" names the sender.
struct Msg {
    std::optional<std::string> peer;
    // A value that repeats a key anywhere in it is no message (two readers could each see another
    // message in it): it is held as a discarded value, which `signal_from_value` never reads as a
    // Signal.
    nlohmann::json data;
};

using FromService = std::variant<Joined, Join, Leave, Msg>;

// Reads the text of one text message other than "pong", by the rules of `json::read_json` (white
// space only around the value, at most 127 levels of nesting). "peer" is only checked to be a
// string here; whether it is a valid peer id is the caller's check. A failure carries the
// reader's reason, which callers never show: they treat the frame as unreadable.
Result<FromService> parse_service_frame(std::string_view text);

// Reads one JSON text as a frame is read, the last of repeated keys winning. For the other end of
// the socket, which reads what devices send.
Result<nlohmann::json> read_frame_json(std::string_view text);

// The writers give compact JSON with the members in ascending byte order of their keys, nested
// objects included, strings as raw UTF-8 with only '"', '\\' and U+0000..U+001F escaped.

// The client's msg frame around a Signal already turned into its JSON object.
std::string client_msg_frame(const nlohmann::json& data);
// The host's msg frame for one joiner, around a Signal already turned into its JSON object.
std::string host_msg_text(const PeerId& peer, const nlohmann::json& data);
// Puts the host's msg frame with the Signal for that joiner on the host's outgoing text queue;
// when the queue is closed (its socket task has ended) the text is dropped.
void host_msg_frame(Sender<std::string>& queue, const PeerId& peer, const Signal& signal);
// Asks the service to remove that joiner from the room (always 30 bytes).
std::string kick_frame(const PeerId& peer);
// Asks the service to let that joiner's relayed datagrams through (always 31 bytes).
std::string admit_frame(const PeerId& peer);

// The compact, key-ordered text of any JSON value by the rules above; never fails (bytes that
// are not UTF-8 are replaced).
std::string compact_json(const nlohmann::json& value);

}  // namespace corvane::link
