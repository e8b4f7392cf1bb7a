/*
 * Takes a client's link events one at a time, turns control bytes into typed messages and carries
 * each one out, then tears the session down once the link ends. A message passes from decoding
 * through an exception barrier to a switch on its kind, which refuses it, answers it in place,
 * injects it as input or hands it to a session handler. Handlers may block, so they run on the
 * runtime's blocking threads while the loop waits, which keeps messages in arrival order; window
 * actions are started without waiting, up to a limit. State shared with other threads is read and
 * changed under the session's mutex, which is released before anything is awaited. The teardown
 * depends on its order: mark the session ended, wake what waits, join the pipeline, then release
 * what it used.
 */
#include "session/control_loop.hpp"

#include <algorithm>
#include <exception>

#include "corvane/base/log.hpp"
#include "corvane/platform/process_memory.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "desktop/gesture_injection.hpp"
#include "desktop/key_injection.hpp"
#include "desktop/mouse_injection.hpp"
#include "desktop/pen_injection.hpp"
#include "desktop/text_injection.hpp"
#include "session/session_datagrams.hpp"
#include "session/session_output.hpp"
#include "session/virtual_display_use.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

namespace {

using protocol::ControlKind;

// Refusing is nothing more than this log line: the message is dropped, the client gets no answer
// and the session goes on.
void refuse(HostSession& session, ControlKind kind) {
    log_client_line(session, log::Level::Info, "unexpected",
                    fmt::format("session: unexpected {} from client", protocol::control_kind_name(kind)));
}

// At most one keyframe request in every spacing is taken: each costs a large picture and a
// line, and a client may ask as often as it likes.
void take_keyframe_request(HostSession& session) {
    // A session without services still works here, with the default spacing and the real clock.
    const auto spacing = session.services ? session.services->times.keyframe_spacing : SessionTimes{}.keyframe_spacing;
    const Clock::time_point now = session.services ? session.services->now() : Clock::now();
    std::uint64_t left_out = 0;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        // The first test covers a session with no earlier request, the second a clock that reads
        // earlier than the stored time; in both cases the request is taken. A request left out
        // does not move the stored time, so a client that asks without pause still gets one
        // keyframe per spacing rather than none.
        if (state.last_keyframe_request && now >= *state.last_keyframe_request &&
            now - *state.last_keyframe_request < spacing) {
            ++state.keyframe_requests_left_out;
            return;
        }
        state.last_keyframe_request = now;
        // The count is read and zeroed in the same locked step that accepts the request, so no
        // left-out request is reported twice; the logging waits until the lock is released.
        left_out = std::exchange(state.keyframe_requests_left_out, 0);
    }
    if (left_out > 0) {
        log::info(kSessionLog, "session: {} keyframe requests came within {} ms of the one before and were left out",
                  left_out, spacing.count());
    }
    log::info(kSessionLog, "session: keyframe requested");
    request_keyframe(session);
}

// Windows are listed, shown and acted on only where the client sees the real desktop and may
// inject into it, and only with the feature word the welcome granted for it.
bool window_kind_allowed(HostSession& session, std::string_view feature) {
    // The options and the input mode are read without the lock; the granted words are part of the
    // shared state and need it.
    if (session.options->source == CaptureSource::TestPattern) return false;
    if (session.input->mode != InputMode::Inject) return false;
    const std::lock_guard lock(session.mutex);
    return session.state.granted.has(feature);
}

// The default stands in for an absent value before the clamp, so it is held to the range as well.
// With 320, 64 and 640, an absent value gives 320, 2000 gives 640 and -5 gives 64.
std::int64_t clamp_option(std::optional<std::int64_t> value, std::int64_t absent, std::int64_t low,
                          std::int64_t high) {
    return std::clamp(value.value_or(absent), low, high);
}

void store_preview_settings(HostSession& session, const protocol::DisplayPreviewRequest& request) {
    {
        // The settings and the change counter move together under one lock, so a reader holding it
        // never sees new settings with the old count. The counter rises even when the new settings
        // equal the old ones.
        const std::lock_guard lock(session.mutex);
        session.state.preview_settings = preview_settings_from(request);
        session.state.preview_changes += 1;
    }
    // Woken after the lock is released, so a waiter that wants the mutex does not run straight
    // into it.
    session.preview_wakeup.wake_all();
}

// Hands a job to the runtime's blocking threads without waiting for it.
void start_blocking_job(HostSession& session, std::move_only_function<void()> job) {
    // Without a runtime the job runs here and now, so the caller does wait for it and an exception
    // from it reaches the caller.
    if (session.runtime == nullptr) {
        job();
        return;
    }
    Runtime& runtime = *session.runtime;
    // The lambda captures nothing on purpose: parameters are kept in the coroutine's own frame,
    // while captures would live in this local lambda object, which is gone once the function
    // returns.
    auto body = [](Runtime& on, std::move_only_function<void()> work) -> asio::awaitable<void> {
        co_await on.spawn_blocking(std::move(work));
    };
    runtime.spawn(body(runtime, std::move(job)), "session window action");
}

// A window action's place among those waiting, given back however the action ends.
class WindowActionPlace {
public:
    // Takes no place by itself: take_window_action has already counted it. Creating one without
    // that earlier success would lower the count below the true number.
    explicit WindowActionPlace(HostSession& session) : session_(session) {}
    // A copy would give the same place back twice.
    WindowActionPlace(const WindowActionPlace&) = delete;
    WindowActionPlace& operator=(const WindowActionPlace&) = delete;
    ~WindowActionPlace() {
        const std::lock_guard lock(session_.window_actions.mutex);
        session_.window_actions.value.waiting -= 1;
    }

private:
    // A plain reference, so whoever creates the place must keep the session alive until it is
    // destroyed; the window action job does so with its shared pointer.
    HostSession& session_;
};

// Whether one more window action may wait for the blocking threads. The first one dropped
// while they are full says so, and the next one taken says how many went.
bool take_window_action(HostSession& session) {
    bool taken = false;
    std::size_t waiting = 0;
    std::uint64_t dropped = 0;
    {
        const std::lock_guard lock(session.window_actions.mutex);
        WindowActionLoad& load = session.window_actions.value;
        waiting = load.waiting;
        // The test and the increment happen under one lock, so two callers cannot both take the
        // last place.
        if (load.waiting < WindowActionLoad::kMostWaiting) {
            taken = true;
            load.waiting += 1;
            dropped = std::exchange(load.dropped, 0);
        } else {
            // The new total doubles as the signal for the warning. If three actions in a row are
            // dropped the totals are 1, 2 and 3, so only the first warns, and the next action
            // taken reports 3 and starts again from zero.
            dropped = ++load.dropped;
        }
    }
    if (!taken) {
        if (dropped == 1) {
            log::warn(kSessionLog, "session: {} window actions wait already; more are dropped until they are done",
                      waiting);
        }
        return false;
    }
    if (dropped > 0) log::info(kSessionLog, "session: {} window actions were dropped", dropped);
    return true;
}

// Expects a welcomed client, which dispatch_kind checks first. Injection runs directly on the loop
// rather than on a blocking thread, so a key or click has been passed on before the next message
// is read.
asio::awaitable<void> dispatch_input(HostSession& session, protocol::ControlMessage message) {
    InputInjector& input = *session.input;
    switch (protocol::control_kind(message)) {
        case ControlKind::Button:
            stamp_key_or_click(session);
            inject_button(input, std::get<protocol::MouseButtonEvent>(message));
            break;
        case ControlKind::Key:
            stamp_key_or_click(session);
            inject_key(input, std::get<protocol::KeyEvent>(message));
            break;
        case ControlKind::Text:
            stamp_input(session);
            inject_text(input, std::get<protocol::Text>(message).text);
            break;
        case ControlKind::Gesture:
            stamp_key_or_click(session);
            inject_gesture(input, std::get<protocol::GestureEvent>(message));
            break;
        case ControlKind::Pen: {
            const auto& pen = std::get<protocol::PenState>(message);
            // A pen touching the surface is stamped like a key or click; one that hovers or has
            // left the range is stamped as plain input.
            if (pen.in_range && pen.contact) {
                stamp_key_or_click(session);
            } else {
                stamp_input(session);
            }
            if (!apply_pen_state(input, pen)) {
                log_client_line(session, log::Level::Info, "pen",
                                "session: a pen from a client that was not offered pens; ignored");
            }
            break;
        }
        default:
            break;
    }
    // Nothing above awaits, so this statement is what makes the function a coroutine.
    co_return;
}

// Expects services to be set and the kind to be allowed already. The jobs that are awaited may
// refer to the session and the handlers directly, because this coroutine does not go on before
// they are done.
asio::awaitable<void> dispatch_window(HostSession& session, protocol::ControlMessage message) {
    const SessionHandlers& handlers = session.services->handlers;
    switch (protocol::control_kind(message)) {
        case ControlKind::ListWindows: {
            std::move_only_function<void()> job = [&session, &handlers] { handlers.send_window_list(session); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::SelectWindow: {
            const std::uint64_t window = std::get<protocol::SelectWindow>(message).id;
            stamp_key_or_click(session);
            std::move_only_function<void()> job = [&session, &handlers, window] {
                handlers.select_window(session, window);
            };
            co_await in_blocking_section(session, std::move(job));
            // Asked for after the selection has finished, so the refresh is not requested ahead of
            // the change it should show.
            handlers.refresh_window_list_soon(session);
            break;
        }
        case ControlKind::PreviewWindow: {
            // The send does not wait for room: a request that finds the queue full is dropped, so
            // slow picture work cannot hold up input and the other messages.
            if (!session.window_preview_queue.try_send(std::get<protocol::WindowPreviewRequest>(message))) {
                log_client_line(session, log::Level::Warn, "window pictures",
                                "session: too many window pictures asked for at once; one is dropped");
            }
            break;
        }
        case ControlKind::WindowAction: {
            const auto action = std::get<protocol::WindowAction>(message);
            stamp_input(session);
            // The place is taken before the job exists and given back inside it. A dropped action
            // ends here, already accounted for in the dropped count.
            if (!take_window_action(session)) break;
            // The loop does not wait for this job, so it may still run after the session's end
            // sequence; owning a share keeps the session alive until then. This needs a session
            // that is itself held by a shared pointer.
            std::shared_ptr<HostSession> shared = session.shared_from_this();
            std::move_only_function<void()> job = [&handlers, shared, action] {
                // Built before the handler is called, so the place is also given back when the
                // handler throws.
                const WindowActionPlace place(*shared);
                handlers.window_action(shared, action.id, action.action);
            };
            start_blocking_job(session, std::move(job));
            break;
        }
        default:
            break;
    }
}

// The feature word the welcome must have granted for a window kind.
std::string_view window_feature(ControlKind kind) {
    switch (kind) {
        case ControlKind::ListWindows:
        case ControlKind::SelectWindow:
            return "windowList";
        case ControlKind::PreviewWindow:
            return "windowPreviews";
        // Stands for WindowAction: dispatch_kind calls this with the four window kinds alone, and
        // the other three are named above. A new window kind would land here unless it gets its
        // own case.
        default:
            return "windowActions";
    }
}

// Each case copies or moves the payload out of the message, then waits for the handler on a
// blocking thread, so two handlers started from here never overlap for one session. Services must
// be set. A kind without a case is dropped without a log line.
asio::awaitable<void> dispatch_handled(HostSession& session, protocol::ControlMessage message) {
    const SessionHandlers& handlers = session.services->handlers;
    switch (protocol::control_kind(message)) {
        case ControlKind::Hello: {
            // Moved rather than copied, first out of the message and then into the job, which owns
            // it while the handler runs.
            auto hello = std::get<protocol::ClientHello>(std::move(message));
            std::move_only_function<void()> job = [&session, &handlers, hello = std::move(hello)] { handlers.hello(session, hello); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Viewport: {
            const auto viewport = std::get<protocol::Viewport>(message);
            log::info(kSessionLog, "session: viewport {}x{} px ({})", viewport.width, viewport.height, viewport.layout);
            std::move_only_function<void()> job = [&session, &handlers, viewport] { handlers.viewport(session, viewport); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::VideoPaused: {
            const bool paused = std::get<protocol::VideoPaused>(message).paused;
            std::move_only_function<void()> job = [&session, &handlers, paused] { handlers.video_paused(session, paused); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::SelectDisplay: {
            const std::uint32_t display = std::get<protocol::SelectDisplay>(message).id;
            // Stamped before the job starts, so the time does not depend on how long the handler
            // takes.
            stamp_input(session);
            std::move_only_function<void()> job = [&session, &handlers, display] { handlers.select_display(session, display); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::DataSaver: {
            const bool enabled = std::get<protocol::DataSaver>(message).enabled;
            std::move_only_function<void()> job = [&session, &handlers, enabled] { handlers.data_saver(session, enabled); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Region: {
            const auto region = std::get<protocol::Region>(message);
            stamp_input(session);
            std::move_only_function<void()> job = [&session, &handlers, region] { handlers.region(session, region); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Audio: {
            const bool enabled = std::get<protocol::Audio>(message).enabled;
            std::move_only_function<void()> job = [&session, &handlers, enabled] { handlers.audio(session, enabled); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Mic: {
            const bool enabled = std::get<protocol::Mic>(message).enabled;
            std::move_only_function<void()> job = [&session, &handlers, enabled] { handlers.mic(session, enabled); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Gamepad: {
            const auto change = std::get<protocol::GamepadChange>(message);
            stamp_input(session);
            std::move_only_function<void()> job = [&session, &handlers, change] { handlers.gamepad_change(session, change); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::VirtualDisplay: {
            const bool enabled = std::get<protocol::VirtualDisplayState>(message).enabled;
            std::move_only_function<void()> job = [&session, &handlers, enabled] { handlers.virtual_display(session, enabled); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::FrameRate: {
            const std::uint32_t fps = std::get<protocol::FrameRate>(message).fps;
            std::move_only_function<void()> job = [&session, &handlers, fps] { handlers.frame_rate(session, fps); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Hdr: {
            const bool enabled = std::get<protocol::Hdr>(message).enabled;
            std::move_only_function<void()> job = [&session, &handlers, enabled] { handlers.hdr(session, enabled); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Quality: {
            const auto quality = std::get<protocol::StreamQuality>(message);
            std::move_only_function<void()> job = [&session, &handlers, quality] { handlers.quality(session, quality); };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        case ControlKind::Clipboard: {
            // The clipboard is the client's input too: nothing of it lands before the welcome.
            if (!session.options->clipboard || !welcomed(session)) {
                refuse(session, ControlKind::Clipboard);
                break;
            }
            const SessionServices& services = *session.services;
            // The clipboard hook is optional; where none is installed the text is dropped without
            // a refusal.
            if (!services.apply_client_clipboard) break;
            auto text = std::get<protocol::ClipboardContent>(std::move(message)).text;
            std::move_only_function<void()> job = [&session, &services, text = std::move(text)] {
                // The input mode is read when the job runs and passed along, which leaves it to
                // the hook to act on it.
                services.apply_client_clipboard(*session.clipboard, text, session.input->mode);
            };
            co_await in_blocking_section(session, std::move(job));
            break;
        }
        default:
            break;
    }
}

// Sorts kinds into those refused outright, those answered here and those passed on. The welcome
// and feature checks for input and window kinds sit here, so the functions called below do not
// repeat them.
asio::awaitable<void> dispatch_kind(HostSession& session, protocol::ControlMessage message) {
    const ControlKind kind = protocol::control_kind(message);
    switch (kind) {
        // These kinds are refused whatever state the session is in.
        case ControlKind::Welcome:
        case ControlKind::Stream:
        case ControlKind::Cursor:
        case ControlKind::TextFocus:
        case ControlKind::Wake:
        case ControlKind::Pong:
        case ControlKind::Displays:
        case ControlKind::DisplayPreview:
        case ControlKind::Windows:
        case ControlKind::WindowPreview:
            refuse(session, kind);
            co_return;
        case ControlKind::Keyframe:
            take_keyframe_request(session);
            co_return;
        case ControlKind::Stats: {
            auto stats = std::get<protocol::StatsReport>(std::move(message));
            const std::lock_guard lock(session.mutex);
            // Each report replaces the one before; nothing is added up.
            session.state.client_stats = std::move(stats);
            co_return;
        }
        case ControlKind::Ping: {
            const auto ping = std::get<protocol::ClockPing>(message);
            // The id and the client's time go back unchanged so the client can match the answer to
            // its ping. The host time is read when the ping is handled, so any wait behind earlier
            // messages is already part of it.
            const protocol::ClockPong pong{
                .id = ping.id,
                .client_time = ping.client_time,
                .host_time = static_cast<std::int64_t>(protocol::unix_time_micros()),
            };
            queue_control_message(session, pong);
            co_return;
        }
        case ControlKind::Bye:
            log::info(kSessionLog, "session: client said bye ({})", std::get<protocol::Bye>(message).reason);
            // Only the link is closed here. The loop keeps receiving until the link reports its
            // end or the channel closes, and the teardown starts from there.
            if (session.link) session.link->close_session();
            co_return;
        case ControlKind::DisplayPreviews:
            store_preview_settings(session, std::get<protocol::DisplayPreviewRequest>(message));
            co_return;
        case ControlKind::Button:
        case ControlKind::Key:
        case ControlKind::Text:
        case ControlKind::Gesture:
        case ControlKind::Pen:
            if (!welcomed(session)) {
                refuse(session, kind);
                co_return;
            }
            co_await dispatch_input(session, std::move(message));
            co_return;
        case ControlKind::ListWindows:
        case ControlKind::SelectWindow:
        case ControlKind::PreviewWindow:
        case ControlKind::WindowAction:
            // The feature word depends on the kind, so a client granted the window list alone can
            // list and select windows, but its preview and action messages are refused.
            if (!window_kind_allowed(session, window_feature(kind))) {
                refuse(session, kind);
                co_return;
            }
            co_await dispatch_window(session, std::move(message));
            co_return;
        default:
            co_await dispatch_handled(session, std::move(message));
            co_return;
    }
}

}  // namespace

// Callers rely on the job being finished when this resumes: several pass jobs that refer to their
// own local variables and read the results afterwards.
asio::awaitable<void> in_blocking_section(HostSession& session, std::move_only_function<void()> job) {
    if (session.runtime == nullptr) {
        job();
        co_return;
    }
    co_await session.runtime->spawn_blocking(std::move(job));
}

// For example, an enabled request with a width of 1000 and no interval gives 640 pixels and 1,000
// ms, and an interval of 100 is raised to 500.
std::optional<PreviewSettings> preview_settings_from(const protocol::DisplayPreviewRequest& request) {
    if (!request.enabled) return std::nullopt;
    const std::int64_t width = clamp_option(request.max_width, 320, 64, 640);
    const std::int64_t interval_ms = clamp_option(request.interval_ms, 1'000, 500, 10'000);
    return PreviewSettings{
        .max_width = static_cast<std::uint32_t>(width),
        .interval = std::chrono::milliseconds(interval_ms),
    };
}

asio::awaitable<void> dispatch_control(HostSession& session, protocol::ControlMessage message) {
    // Read before the message is moved away, because the failure line below still has to name the
    // kind.
    const ControlKind kind = protocol::control_kind(message);
    try {
        co_await dispatch_kind(session, std::move(message));
    } catch (const std::exception& failure) {
        // A handler's failure is its own; the session goes on with the next message.
        log_client_line(session, log::Level::Error, "handling failed",
                        fmt::format("session: handling {} failed: {}", protocol::control_kind_name(kind), failure.what()));
    }
}

// The bytes are only borrowed: they belong to the event, which the loop keeps until this coroutine
// has finished.
asio::awaitable<void> handle_control_bytes(HostSession& session, std::span<const std::uint8_t> bytes) {
    auto decoded = protocol::decode_control(bytes);
    if (!decoded) {
        const protocol::ControlError& error = decoded.error();
        // A kind this host does not know is merely ignored at debug level, while bytes that cannot
        // be decoded earn a warning. Neither ends the session.
        if (error.kind() == protocol::ControlError::Kind::UnknownKind) {
            log_client_line(session, log::Level::Debug, "unknown control message",
                            fmt::format("session: ignoring unknown control message {}", error.detail()));
        } else {
            log_client_line(session, log::Level::Warn, "bad control message",
                            fmt::format("session: bad control message: {}", error.message()));
        }
        co_return;
    }
    co_await dispatch_control(session, std::move(*decoded));
}

asio::awaitable<void> session_control_loop(Receiver<link::LinkEvent> events, std::shared_ptr<HostSession> session,
                                           std::vector<TaskHandle> tasks, SessionSlotHandles slot) {
    for (;;) {
        std::optional<link::LinkEvent> event = co_await events.recv();
        // A closed channel ends the session just as an Ended event does, only without a reason to
        // log.
        if (!event) break;
        auto& value = event->value;
        if (auto* control = std::get_if<link::LinkEvent::Control>(&value)) {
            // Waiting here is what keeps the order: the next event is not received until this
            // message has been dealt with.
            co_await handle_control_bytes(*session, control->bytes);
        } else if (auto* datagram = std::get_if<link::LinkEvent::Datagram>(&value)) {
            handle_datagram(*session, datagram->bytes);
        } else if (auto* path = std::get_if<link::LinkEvent::Path>(&value)) {
            log::info(kSessionLog, "session: path {}", link::display_text(path->kind));
        } else if (auto* ended = std::get_if<link::LinkEvent::Ended>(&value)) {
            log::info(kSessionLog, "session: closed ({})", ended->reason);
            break;
        }
        // A host receives no video.
    }
    // The tasks and the slot are passed by reference and stay valid, because this frame lives
    // until the teardown is done.
    co_await end_host_session(std::move(session), tasks, slot);
}

// Resources shared with other threads are moved out under their lock and released after it, so no
// lock is held across a wait or a destructor that may block. Services must be set.
asio::awaitable<void> end_host_session(std::shared_ptr<HostSession> session, std::vector<TaskHandle>& tasks,
                                       const SessionSlotHandles& slot) {
    // Valid to the last line, because the shared pointer parameter is not given away; its address
    // is needed again when the slot is emptied.
    HostSession& ending = *session;
    const SessionServices& services = *ending.services;
    {
        const std::lock_guard lock(ending.mutex);
        // Set before the wake-ups below, so whatever they wake already finds the session ended.
        ending.state.ended = true;
    }
    ending.preview_wakeup.wake_all();
    ending.stream_switch.close_switch();

    std::optional<std::thread> pipeline;
    {
        const std::lock_guard lock(ending.pipeline_thread.mutex);
        // Leaving nothing behind means no one else can find the thread and join it a second time.
        pipeline = std::exchange(ending.pipeline_thread.value, std::nullopt);
    }
    // There is nothing to join when no pipeline was started. The join may take long, so it runs
    // off the loop.
    if (pipeline && pipeline->joinable()) {
        std::move_only_function<void()> join = [&pipeline] { pipeline->join(); };
        co_await in_blocking_section(ending, std::move(join));
    }
    // The pipeline's end waited for its encoders to go back to the process.
    ending.encoders_given_back.set_value();

    for (const TaskHandle& task : tasks) task.abort();
    tasks.clear();

    std::unique_ptr<SessionPads> pads;
    {
        const std::lock_guard lock(ending.pads.mutex);
        pads = std::move(ending.pads.value);
    }
    if (pads) {
        std::move_only_function<void()> unplug = [&pads] {
            pads->unplug_gamepads();
            // Destroyed inside the job, so the destructor's work stays off the loop as well.
            pads.reset();
        };
        co_await in_blocking_section(ending, std::move(unplug));
    }

    std::optional<WindowSizedDisplay> window_sized;
    {
        const std::lock_guard lock(ending.mutex);
        window_sized = std::exchange(ending.state.window_sized_display, std::nullopt);
    }
    // Nothing is switched off unless this session held a window-sized display, a driver is present
    // and the service offers the call.
    if (window_sized && ending.virtual_display_driver && services.virtual_display_off) {
        Status off;
        std::move_only_function<void()> switch_off = [&] { off = release_virtual_display(ending); };
        co_await in_blocking_section(ending, std::move(switch_off));
        // A failure is only logged, so the remaining steps still run.
        if (!off) log::warn(kSessionLog, "virtual display: {}", off.error());
    }

    std::unique_ptr<RunningStream> stream;
    std::optional<SoundCapture> sound;
    std::optional<MicrophonePlayback> microphone;
    {
        const std::lock_guard lock(ending.mutex);
        stream = std::move(ending.state.stream);
        // Moving from an optional leaves it engaged with a moved-from value, so it is exchanged
        // for an empty one; the stream's unique pointer above becomes null by the move alone.
        sound = std::exchange(ending.state.sound_capture, std::nullopt);
        microphone = std::exchange(ending.state.microphone_playback, std::nullopt);
    }
    // The three are destroyed before free memory is handed back; the other way round, what they
    // held would miss that pass.
    std::move_only_function<void()> let_go = [&] {
        stream.reset();
        sound.reset();
        microphone.reset();
        // The stream's threads and pictures are gone: what they held goes back to the system,
        // so a host that serves session after session stays its size.
        platform::release_free_memory();
    };
    co_await in_blocking_section(ending, std::move(let_go));

    // When the control loop leads here it has stopped dispatching, so no later key or button
    // message can press something again after this release.
    release_held_input(*ending.input);

    // Lowered before the wake, so whoever wakes sees the new count.
    services.keep_awake->awake_session_count -= 1;
    services.keep_awake->wake();
    services.privacy->remove_live_session();
    services.privacy->poke_covers(false);
    bool covers = false;
    {
        const std::lock_guard lock(ending.mutex);
        // Read and cleared in one step, so the session's cover request is withdrawn at most once.
        // The old value is used again in the last call below.
        covers = std::exchange(ending.state.covers, false);
    }
    if (covers) {
        services.privacy->remove_cover_request();
        services.privacy->poke_covers(false);
    }

    // Said before the closing line, so the summary of left-out lines still falls within the
    // session's log.
    say_left_out_client_lines(ending);
    log::info(kSessionLog, "session: ended");

    // Without a slot to look at, the session counts as the last one.
    bool last = true;
    if (slot.session_slot) {
        const std::lock_guard slot_lock(slot.session_slot->mutex);
        // Declared after the slot's lock and outside the inner block, so this share is let go once
        // the inner lock is released but while the slot's is still held. The locks are taken slot
        // first, then own; other code that needs both must keep that order.
        std::shared_ptr<HostSession> own;
        if (slot.own) {
            const std::lock_guard own_lock(slot.own->mutex);
            own = std::move(slot.own->session);
        }
        // The slot is emptied only if it still holds this session. If another session has taken
        // it, that one stays and this session does not count as the last.
        if (slot.session_slot->session.get() == session.get()) slot.session_slot->session.reset();
        last = slot.session_slot->session == nullptr;
    }
    // Called after both slot locks are released, so the privacy code does not run under them.
    services.privacy->privacy_session_ended(slot.dry_run, covers, last);
}

}  // namespace corvane::host
