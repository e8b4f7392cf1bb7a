#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

// The system clipboard's plain text, shared with a connected client (the host) and with the
// host (the client window). Text is UTF-8 here whatever the system keeps.
namespace corvane::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Counts the changes of the clipboard's content, this process's own included; it takes in
    // every change made before the call, which may mean asking the window system and waiting for
    // its answer.
    virtual std::uint32_t sequence_number() = 0;

    // The same count as far as this process has heard of the changes, without asking anything:
    // a change made just before the call is counted a moment later. It never waits, so a window
    // reads it every frame however busy the window system is. Where the system's own count costs
    // nothing this is that count.
    virtual std::uint32_t sequence_number_heard() { return sequence_number(); }

    // The clipboard's text up to its first NUL, bad sequences as U+FFFD, when the clipboard
    // holds text of at most `limit` bytes. None when it holds no text, when its owner marked it
    // for watchers to leave alone (as password managers do), when it is longer, and when it
    // cannot be read now.
    virtual std::optional<std::string> read_text(std::size_t limit) = 0;

    // Replaces the clipboard's content by the text; gives the change number of that replacement
    // (what sequence_number gives once it is counted), so that a change another program makes
    // right after it is not taken for ours.
    virtual Result<std::uint32_t> write_text(std::string_view text) = 0;
};

// The clipboard of the X server that DISPLAY names: the CLIPBOARD selection as UTF8_STRING,
// served from a window of its own on a connection and thread ("corvane-x-clipboard") of its own
// while it lives. The sequence number counts the selection's owner changes: an exact count is a
// round trip to the server, the count heard is what the thread has seen of the server's news.
// When the server goes away, the next call reaches the one that DISPLAY names then (an X server
// that restarted).
Result<std::unique_ptr<Clipboard>> connect_clipboard();

}  // namespace corvane::platform
