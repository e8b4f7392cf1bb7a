/*
 * Carries clipboard text between the host and the client. In one direction a detached thread polls
 * the clipboard's sequence number and queues changed text for the session; in the other, a
 * client's text is written to the host's clipboard. Both directions ask the same echo guard, under
 * its mutex, whether a text should go on, and read or write the clipboard outside that lock.
 */
#include "desktop/clipboard_sharing.hpp"

#include <system_error>
#include <thread>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"

namespace corvane::host {
namespace {

constexpr std::string_view kClipboardLog = "corvane::clipboard";

}  // namespace

std::size_t character_count(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts,
    // A9 does not, so the result is 1.
    std::size_t count = 0;
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) count += 1;
    return count;
}

void clipboard_thread_main(const ClipboardSession& session, GuardedClipboardEcho& echo,
                           platform::Clipboard& clipboard, ClipboardTimes times) {
    // Taken before the first wait, so what is already on the clipboard counts as handled.
    auto last_handled = clipboard.sequence_number();
    while (!session.ending()) {
        std::this_thread::sleep_for(times.poll);
        // The number is read before the text. A copy made while the text is being read gets a
        // newer number, so the next round sees it as another change.
        const auto sequence = clipboard.sequence_number();
        if (sequence == last_handled) continue;
        // A change that cannot be read counts as handled all the same: it is not sent later.
        if (auto text = clipboard.read_text(protocol::kClipboardTextLimit)) {
            std::optional<std::string> to_send;
            {
                const std::lock_guard lock(echo.mutex);
                to_send = protocol::clipboard_to_send(echo.echo, *text);
            }
            if (to_send) {
                // The count has to be logged first, because the next line moves the text away.
                log::info(kClipboardLog, "clipboard: sending {} character(s) to the client", character_count(*to_send));
                session.queue_clipboard(protocol::ClipboardContent{std::move(*to_send)});
            }
        }
        last_handled = sequence;
    }
}

void spawn_clipboard_thread(ClipboardSession session, std::shared_ptr<GuardedClipboardEcho> echo,
                            std::shared_ptr<platform::Clipboard> clipboard, ClipboardTimes times) {
    try {
        // The thread is detached and may outlive the caller, so it owns the session's functions
        // and shares ownership of the guard and the clipboard.
        start_thread("corvane-clipboard", [session = std::move(session), echo = std::move(echo),
                                           clipboard = std::move(clipboard), times] {
            clipboard_thread_main(session, *echo, *clipboard, times);
        }).detach();
    } catch (const std::system_error& error) {
        // The session goes on; text from the client is still applied.
        log::warn(kClipboardLog, "clipboard: no thread to watch it on: {}", error.what());
    }
}

void apply_client_clipboard(GuardedClipboardEcho& echo, std::string text, InputMode mode,
                            platform::Clipboard& clipboard) {
    const auto current = clipboard.read_text(protocol::kClipboardTextLimit);
    std::optional<std::string> to_apply;
    {
        const std::lock_guard lock(echo.mutex);
        to_apply = protocol::clipboard_to_apply(echo.echo, text, current);
    }
    if (!to_apply) return;
    // In the other input modes the text is logged by its length alone, and the host's clipboard
    // stays as it was.
    if (mode != InputMode::Inject) {
        log::info(kClipboardLog, "input ({}, not injected): clipboard text of {} character(s)", input_mode_name(mode),
                  character_count(*to_apply));
        return;
    }
    if (auto written = clipboard.write_text(*to_apply); !written) {
        log::warn(kClipboardLog, "clipboard: {}", written.error());
        return;
    }
    log::info(kClipboardLog, "clipboard: took {} character(s) from the client", character_count(*to_apply));
}

}  // namespace corvane::host
