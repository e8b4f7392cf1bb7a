#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/platform/clipboard.hpp"
#include "corvane/protocol/clipboard_echo.hpp"
#include "corvane/protocol/window_bodies.hpp"
#include "desktop/input_mode.hpp"

// Plain text copied on either side lands on the other's clipboard. The host watches its own
// clipboard from a thread of its own, "corvane-clipboard", and sends new text to the client; a
// client's text goes onto the host's clipboard. A per-session echo guard keeps a text from
// bouncing back to where it came from.
//
// The session record holds the echo guard and hands the thread its ending flag and a way to
// queue the `clipboard` message (its outgoing control queue); `handle_hello` starts the thread
// when both sides share the clipboard, and the control loop calls `apply_client_clipboard` for
// every `clipboard` message.
namespace corvane::host {

// The session's echo guard behind its own mutex, held only around one echo rule and never while
// the clipboard is read or written.
struct GuardedClipboardEcho {
    std::mutex mutex;
    protocol::ClipboardEcho echo;
};

struct ClipboardSession {
    std::function<bool()> ending;
    std::function<void(protocol::ClipboardContent)> queue_clipboard;
};

struct ClipboardTimes {
    std::chrono::milliseconds poll = std::chrono::milliseconds(250);
};

// The number of Unicode characters in a UTF-8 text, as log lines count them.
std::size_t character_count(std::string_view text);

// Starts "corvane-clipboard" and lets it run detached: it ends by itself once the session ends.
// What is on the clipboard when it starts is not sent; every later change is, once.
void spawn_clipboard_thread(ClipboardSession session, std::shared_ptr<GuardedClipboardEcho> echo,
                            std::shared_ptr<platform::Clipboard> clipboard, ClipboardTimes times = {});

// The body of "corvane-clipboard".
void clipboard_thread_main(const ClipboardSession& session, GuardedClipboardEcho& echo,
                           platform::Clipboard& clipboard, ClipboardTimes times = {});

// Puts a client's text on the host's clipboard unless it is already there (or came from there);
// under "move-only" and "dry-run" only logs it.
void apply_client_clipboard(GuardedClipboardEcho& echo, std::string text, InputMode mode,
                            platform::Clipboard& clipboard);

}  // namespace corvane::host
