/*
 * Turns what arrives on the link into events for the window. Control messages go through a
 * visitor, video frames through the frame check, and datagrams to sound playback or the pointer
 * position; some of them only change the session's state, under the state mutex, and give no
 * event. A refused frame leads to a keyframe request, sent at once or by the task that waits out
 * the request interval. When the link ends, the loop logs the counts still held back and aborts
 * the other tasks.
 */
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "session/session_internals.hpp"
#include "session/client_tasks.hpp"

namespace corvane::client {
namespace {

// The window refuses to put more on the clipboard; nothing bigger is worth carrying there.
constexpr std::size_t kMaxClipboardText = 262'144;
// A window preview is a thumbnail; a bigger picture is a host that misbehaves.
constexpr std::size_t kMaxWindowPreviewJpeg = 65'536;

void say_left_out(std::string_view kind, std::uint64_t count) {
    log::info(kLogTarget, "{} more lines of \"{}\" from the host were left out", count, kind);
}

// A warning about what the host sent wrong, unless too many of its kind came lately: a host that
// keeps sending garbage must not fill the log.
void warn_of_host(ClientSession::Internals& inside, std::string_view kind, const std::string& line) {
    // The verdict is fetched under the lock and the logging done after it, so writing a line does
    // not hold up others who need the limiter.
    RepeatLimit::Verdict verdict;
    {
        std::lock_guard lock(inside.host_lines_mutex);
        // Made at the first warning; until then there is no limiter, and the final count has
        // nothing to tell.
        if (!inside.host_lines) inside.host_lines.emplace(inside.times.host_line_burst, inside.times.host_line_window);
        verdict = inside.host_lines->admit(kind, inside.clock->now());
    }
    if (!verdict.write) return;
    if (verdict.left_out > 0) say_left_out(kind, verdict.left_out);
    log::warn(kLogTarget, "{}", line);
}

// warn_of_host tells of left out lines only when a later line of the same kind is let through.
// This logs the counts that no such line followed.
void say_left_out_host_lines(ClientSession::Internals& inside) {
    std::vector<std::pair<std::string, std::uint64_t>> left;
    {
        std::lock_guard lock(inside.host_lines_mutex);
        if (inside.host_lines) left = inside.host_lines->take_left_out();
    }
    for (const auto& [kind, count] : left) say_left_out(kind, count);
}

// What each control message of the host means to the window.
class ControlHandler {
public:
    // Made for a single visit in on_control, so the references it holds need to last only that
    // long.
    explicit ControlHandler(ClientSession& session) : session_(session), inside_(session.internals()) {}

    std::optional<ClientEvent> operator()(protocol::HostWelcome welcome) {
        {
            std::lock_guard lock(inside_.state_mutex);
            SessionState& state = inside_.state;
            // Each welcome sets this anew, so one that does not list the feature switches
            // controllers off again.
            state.host_offers_controllers = std::ranges::find(welcome.features, "gamepad") != welcome.features.end();
            // Controllers plugged in before the host said it takes them are announced now.
            if (state.host_offers_controllers) {
                // Runs with the state mutex held. This works because queue_control does not take
                // that mutex; a lock added there could deadlock here.
                for (const protocol::GamepadChange& change : state.controllers.connected()) session_.queue_control(change);
            }
        }
        // Comes after the flag is set and the lock released, so that a task woken by it finds the
        // new value.
        inside_.wake_controllers();
        return event(ClientEvent::Welcome{std::move(welcome)});
    }
    std::optional<ClientEvent> operator()(protocol::StreamDescription stream) {
        {
            // A new stream numbers its pointer positions afresh.
            std::lock_guard lock(inside_.state_mutex);
            // Without this, a stream that starts again at a low number would look older than the
            // last position, and its pointer updates would be dropped as stale.
            inside_.state.last_cursor_sequence.reset();
        }
        return event(ClientEvent::Stream{std::move(stream)});
    }
    std::optional<ClientEvent> operator()(protocol::CursorShape shape) { return event(ClientEvent::Cursor{std::move(shape)}); }
    std::optional<ClientEvent> operator()(protocol::TextFocus focus) { return event(ClientEvent::TextFocus{focus.focused}); }
    std::optional<ClientEvent> operator()(protocol::WakeInfo wake) { return event(ClientEvent::Wake{std::move(wake)}); }
    std::optional<ClientEvent> operator()(protocol::StatsReport report) { return event(ClientEvent::Stats{report}); }
    std::optional<ClientEvent> operator()(protocol::ClockPong pong) {
        // Read before the lock is taken, as a wait for the mutex would otherwise lengthen the
        // measured round trip.
        const std::uint64_t received = inside_.clock->unix_time_micros();
        std::lock_guard lock(inside_.state_mutex);
        protocol::add_clock_sample(inside_.state.clock_samples, pong, received);
        return std::nullopt;
    }
    std::optional<ClientEvent> operator()(protocol::Bye bye) { return event(ClientEvent::Bye{std::move(bye.reason)}); }
    std::optional<ClientEvent> operator()(protocol::DisplayList displays) {
        return event(ClientEvent::Displays{std::move(displays)});
    }
    std::optional<ClientEvent> operator()(protocol::DisplayPreview preview) {
        return event(ClientEvent::DisplayPreview{std::move(preview)});
    }
    std::optional<ClientEvent> operator()(protocol::ClipboardContent clipboard) {
        // The limit counts bytes, not characters; a text of exactly 262,144 bytes still passes.
        if (clipboard.text.size() > kMaxClipboardText) {
            log::debug(kLogTarget, "clipboard text of {} bytes from the host is too long: dropped", clipboard.text.size());
            return std::nullopt;
        }
        return event(ClientEvent::Clipboard{std::move(clipboard.text)});
    }
    std::optional<ClientEvent> operator()(protocol::VirtualDisplayState state) {
        return event(ClientEvent::VirtualDisplay{std::move(state)});
    }
    std::optional<ClientEvent> operator()(protocol::WindowList windows) { return event(ClientEvent::Windows{std::move(windows)}); }
    std::optional<ClientEvent> operator()(protocol::WindowPreview preview) {
        // A preview without a picture goes on to the window; only a picture over the limit drops
        // the message.
        if (preview.jpeg && preview.jpeg->size() > kMaxWindowPreviewJpeg) {
            log::debug(kLogTarget, "a preview of window {} of {} bytes is too big: dropped", preview.id,
                       preview.jpeg->size());
            return std::nullopt;
        }
        return event(ClientEvent::WindowPreview{std::move(preview)});
    }
    // The kinds only a client sends.
    template <class Body>
    std::optional<ClientEvent> operator()(const Body& body) {
        // On an equal match the plain overloads win over this template, so a message kind that has
        // no overload of its own ends up here and is dropped.
        const protocol::ControlMessage message{body};
        log::debug(kLogTarget, "unexpected {} from the host", protocol::control_kind_name(protocol::control_kind(message)));
        return std::nullopt;
    }

private:
    template <class Event>
    static std::optional<ClientEvent> event(Event value) {
        return ClientEvent{std::move(value)};
    }

    ClientSession& session_;
    ClientSession::Internals& inside_;
};

std::optional<ClientEvent> on_control(ClientSession& session, const link::Bytes& bytes) {
    auto message = protocol::decode_control(std::span<const std::uint8_t>(bytes));
    if (!message) {
        const protocol::ControlError& error = message.error();
        // A kind this client does not know may come from a host that knows more, so it gets only a
        // debug line. Every other decoding error goes to the limited warnings.
        if (error.kind() == protocol::ControlError::Kind::UnknownKind) {
            log::debug(kLogTarget, "ignoring unknown control message {}", error.detail());
        } else {
            warn_of_host(session.internals(), "bad control message", fmt::format("bad control message: {}", error));
        }
        return std::nullopt;
    }
    // The message is moved into the handler, whose overloads take it by value and can move its
    // strings and lists on into the event.
    return std::visit(ControlHandler(session), std::move(*message));
}

std::optional<ClientEvent> on_video(ClientSession& session, const link::Bytes& bytes) {
    auto frame = protocol::decode_video_frame(bytes);
    if (!frame) {
        warn_of_host(session.internals(), "bad video frame", fmt::format("bad video frame: {}", frame.error()));
        // The frame check never hears of this frame, so the loss shows at the next good one: if 8
        // is unreadable, 9 after 7 counts as a gap.
        return std::nullopt;
    }
    ClientSession::Internals& inside = session.internals();
    bool kept = false;
    {
        std::lock_guard lock(inside.state_mutex);
        kept = inside.state.frames.on_frame(frame->frame_number, frame->keyframe, bytes.size());
    }
    if (!kept) {
        // Must stay outside the block above, since ask_for_keyframe takes the same mutex. Every
        // refused frame asks, and the request interval keeps that from becoming one request per
        // frame.
        session.ask_for_keyframe();
        return std::nullopt;
    }
    return ClientEvent{ClientEvent::Video{std::move(*frame)}};
}

std::optional<ClientEvent> on_datagram(ClientSession& session, const link::Bytes& bytes) {
    // Host sound goes to the playback queue; the microphone's code is this client's own and
    // has no business coming back.
    if (auto sound = protocol::decode_audio_datagram(bytes)) {
        if (!sound->microphone) receive_host_sound(session.internals(), sound->sequence, sound->channels, sound->packet);
        return std::nullopt;
    }
    const auto datagram = protocol::decode_datagram(bytes);
    // Unreadable datagrams, and below them all bodies but the cursor, are dropped without a log
    // line.
    if (!datagram) return std::nullopt;
    const auto* cursor = std::get_if<protocol::InputDatagram::Cursor>(&datagram->body);
    if (!cursor) return std::nullopt;
    {
        // Datagrams can overtake each other: a position older than the last one shown is stale.
        ClientSession::Internals& inside = session.internals();
        std::lock_guard lock(inside.state_mutex);
        auto& last = inside.state.last_cursor_sequence;
        // With 10 shown last, 9 is dropped and 11 goes on. The first position after a new stream
        // is taken whatever its number.
        if (last && !protocol::is_newer_sequence(datagram->sequence, *last)) return std::nullopt;
        last = datagram->sequence;
    }
    return ClientEvent{ClientEvent::CursorPosition{
        .x = cursor->x,
        .y = cursor->y,
        .shape = cursor->shape_id,
        .on_display = cursor->on_display,
        .in_picture = cursor->in_picture,
    }};
}

}  // namespace

std::optional<ClientEvent> handle_link_event(ClientSession& session, link::LinkEvent event) {
    return std::visit(
        [&session](auto&& value) -> std::optional<ClientEvent> {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, link::LinkEvent::Control>) {
                return on_control(session, value.bytes);
            } else if constexpr (std::is_same_v<Value, link::LinkEvent::Video>) {
                return on_video(session, value.bytes);
            } else if constexpr (std::is_same_v<Value, link::LinkEvent::Datagram>) {
                return on_datagram(session, value.bytes);
            } else if constexpr (std::is_same_v<Value, link::LinkEvent::Path>) {
                return ClientEvent{ClientEvent::Path{value.kind}};
            } else {
                // Takes any type not named above and reads its reason, so a new link event type
                // without that member does not compile until it gets a branch.
                return ClientEvent{ClientEvent::Ended{std::move(value.reason)}};
            }
        },
        std::move(event.value));
}

void ClientSession::ask_for_keyframe() {
    Internals& inside = *internals_;
    const Clock::time_point now = inside.clock->now();
    // Waiting needs nothing done: the request already deferred covers this ask too.
    FrameCheck::Ask ask = FrameCheck::Ask::Waiting;
    {
        std::lock_guard lock(inside.state_mutex);
        ask = inside.state.frames.ask_for_keyframe(now, inside.times.keyframe_request_interval);
    }
    if (ask == FrameCheck::Ask::Now) queue_control(protocol::Keyframe{});
    // The raised count only serves to wake send_deferred_keyframe_requests, which reads the due
    // time from the state itself.
    if (ask == FrameCheck::Ask::Deferred) inside.keyframe_deferred.send(inside.keyframe_deferred.get() + 1);
}

asio::awaitable<void> send_deferred_keyframe_requests(std::shared_ptr<ClientSession> session,
                                                      WatchReceiver<std::uint64_t> deferred) {
    ClientSession::Internals& inside = session->internals();
    const Clock::duration interval = inside.times.keyframe_request_interval;
    for (;;) {
        // Marked before the look: a request deferred during it wakes the next wait at once.
        deferred.get_and_mark_seen();
        std::optional<Clock::time_point> due;
        {
            std::lock_guard lock(inside.state_mutex);
            due = inside.state.frames.deferred_request_due(interval);
        }
        // Nothing is deferred, so the task sleeps until the count changes and then looks again.
        if (!due) {
            co_await deferred.changed();
            continue;
        }
        const Clock::time_point now = inside.clock->now();
        // With a request made at 0 ms, an interval of 500 ms and a new ask at 200 ms, the due time
        // is 500 ms and the sleep lasts 300 ms.
        if (now < *due) co_await inside.clock->sleep_for(*due - now);
        bool send = false;
        {
            std::lock_guard lock(inside.state_mutex);
            // Both the clock and the state are read afresh, because a keyframe may have come
            // during the sleep, in which case nothing is sent. After a sleep that ended early this
            // gives false, the request stays deferred, and the next round waits out the rest.
            send = inside.state.frames.take_deferred_request(inside.clock->now(), interval);
        }
        if (send) session->queue_control(protocol::Keyframe{});
    }
}

asio::awaitable<void> receive_loop(Receiver<link::LinkEvent> link_events, std::shared_ptr<ClientSession> session,
                                   Sender<ClientEvent> events, std::vector<TaskHandle> others) {
    for (;;) {
        std::optional<link::LinkEvent> event = co_await link_events.recv();
        // The queue can end without an Ended event; the loop then stops without telling the
        // window.
        if (!event) break;
        // Looked at before the event is moved into the handler, after which its content can no
        // longer be relied on.
        const bool ended = std::holds_alternative<link::LinkEvent::Ended>(event->value);
        std::optional<ClientEvent> out = handle_link_event(*session, std::move(*event));
        // A window that has let go of its events leaves them unread; the session still runs.
        if (out) events.try_send(std::move(*out));
        // Checked only after the send, so that the window still gets the Ended event.
        if (ended) break;
    }
    say_left_out_host_lines(session->internals());
    // Needed because tasks such as the pings and the deferred keyframe requests loop without an
    // end of their own and hold the session alive.
    for (const TaskHandle& task : others) task.abort();
}

}  // namespace corvane::client
