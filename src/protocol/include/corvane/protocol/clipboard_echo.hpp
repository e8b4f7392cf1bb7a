#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::protocol {

// Longest clipboard text shared, in UTF-8 bytes.
inline constexpr std::size_t kClipboardTextLimit = 262'144;

// Keeps a clipboard text from bouncing between the two sides: what came from the peer is not
// sent back, and what was sent is not sent twice in a row.
struct ClipboardEcho {
    std::optional<std::string> last_received{};
    std::optional<std::string> last_sent{};
};

// The local clipboard changed to `text`: the text to send to the peer, or nothing.
std::optional<std::string> clipboard_to_send(ClipboardEcho& echo, std::string_view text);

// The peer sent `received`; `local` is the local clipboard's text when it could be read. Gives
// the text to put on the local clipboard, or nothing.
std::optional<std::string> clipboard_to_apply(ClipboardEcho& echo, std::string_view received,
                                              std::optional<std::string_view> local);

}  // namespace corvane::protocol
