/*
 * Decides which clipboard text to send and which to apply, so that text does not bounce between
 * two ends. Both functions share the echo state.
 */
#include "corvane/protocol/clipboard_echo.hpp"

namespace corvane::protocol {

namespace {

bool shareable(std::string_view text) {
    return !text.empty() && text.size() <= kClipboardTextLimit;
}

}  // namespace

std::optional<std::string> clipboard_to_send(ClipboardEcho& echo, std::string_view text) {
    if (!shareable(text)) return std::nullopt;
    if (echo.last_received == text || echo.last_sent == text) return std::nullopt;
    echo.last_sent = std::string(text);
    return std::string(text);
}

std::optional<std::string> clipboard_to_apply(ClipboardEcho& echo, std::string_view received,
                                              std::optional<std::string_view> local) {
    if (!shareable(received)) return std::nullopt;
    // Recorded even when the local clipboard already matches, so this text is not sent back.
    echo.last_received = std::string(received);
    echo.last_sent.reset();
    // An absent local text never equals the received one, so the text is applied.
    if (local == received) return std::nullopt;
    return std::string(received);
}

}  // namespace corvane::protocol
