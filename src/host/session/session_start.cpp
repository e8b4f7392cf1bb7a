/*
 * Makes a running host session out of a link session in two stages. The first builds the record:
 * it picks the display to stream, creates three queues and fills in the start values, while
 * nothing runs yet. The second takes the link's events, raises the process-wide counts and then
 * starts the pipeline thread and the tasks. The sending ends of the queues stay in the record, and
 * each receiving end is moved into the one task that drains it. The control loop comes last,
 * because it takes over the slot and the handles of the other tasks.
 */
#include "session/session_start.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/platform/process_memory.hpp"
#include "session/control_loop.hpp"
#include "session/control_writer.hpp"
#include "session/display_switch.hpp"
#include "session/session_datagrams.hpp"

namespace corvane::host {

namespace {

// Window preview requests are the one bounded queue of a session, holding at most 32; the control
// and frame queues are unbounded.
constexpr std::size_t kWindowPreviewQueue = 32;

// The injector thread starts with its first request: a move by nothing starts it now, so that
// the client's first input does not wait for it.
void nudge_input(InputInjector& input) {
    std::vector<platform::InputRecord> nudge;
    nudge.emplace_back(platform::MouseInput{.dx = 0, .dy = 0, .mouse_data = 0, .flags = platform::MouseInput::kMove});
    submit_inputs(input, std::move(nudge));
}

// The pipeline's body with its failures kept in: a failing pipeline closes the switch, so that
// nobody waits for it for ever, and the session goes on without video.
void run_pipeline(const std::shared_ptr<HostSession>& session) {
    try {
        session->services->handlers.pipeline_thread_main(session);
    } catch (const std::exception& failure) {
        log::error("corvane::session", "session: the pipeline worker failed: {}", failure.what());
        session->stream_switch.close_switch();
    }
}

// Failing to get a thread does not fail the session: the stream switch is closed, just as when the
// pipeline's body throws, and the stored handle stays as it was.
void start_pipeline_thread(const std::shared_ptr<HostSession>& session) {
    std::optional<std::thread> thread;
    try {
        // The lambda holds its own shared pointer, so the record lives at least as long as the
        // pipeline's body runs, even once the thread is detached.
        thread.emplace(start_thread("corvane-pipeline", [session] { run_pipeline(session); }));
    } catch (const std::system_error&) {
        log::error("corvane::session", "session: no thread for the pipeline worker");
        session->stream_switch.close_switch();
        return;
    }
    const std::lock_guard lock(session->pipeline_thread.mutex);
    std::optional<std::thread> previous = std::exchange(session->pipeline_thread.value, std::move(thread));
    // Destroying a `std::thread` that is still joinable terminates the process, so a handle pushed
    // out of the record has to be detached first.
    if (previous && previous->joinable()) previous->detach();
}

}  // namespace

platform::Monitor placeholder_monitor() {
    platform::Monitor monitor;
    monitor.name = "No display";
    monitor.left = 0;
    monitor.top = 0;
    monitor.right = 1920;
    monitor.bottom = 1080;
    monitor.scale = 1.0;
    monitor.refresh_hz = 60;
    monitor.primary = true;
    monitor.id = 0;
    return monitor;
}

bool is_placeholder_monitor(const platform::Monitor& monitor) { return monitor == placeholder_monitor(); }

// A named id that is not in the list is no error; the search goes on as if none was named. With
// displays 1 and 2, where 2 is primary, naming 1 gives 1, while naming 7 gives 2.
platform::Monitor choose_display(const std::vector<platform::Monitor>& displays, std::optional<std::uint32_t> named) {
    if (named) {
        for (const auto& monitor : displays) {
            if (monitor.id == *named) return monitor;
        }
    }
    for (const auto& monitor : displays) {
        if (monitor.primary) return monitor;
    }
    if (!displays.empty()) return displays.front();
    return placeholder_monitor();
}

NewHostSession new_host_session(Runtime& runtime, std::shared_ptr<link::LinkSession> link,
                                std::shared_ptr<const HostOptions> options,
                                std::shared_ptr<const SessionServices> services) {
    std::vector<platform::Monitor> displays;
    if (services->list_monitors) {
        if (auto listed = services->list_monitors()) displays = std::move(*listed);
    }
    // The choice is a copy, so it stays valid when the list is moved into the state below. The
    // input front-end needs its position too, so it is made before this copy is moved away.
    platform::Monitor current = choose_display(displays, options->display);

    auto [control_tx, control_rx] = unbounded_channel<ControlQueueItem>();
    auto [frames_tx, frames_rx] = unbounded_channel<SessionFrame>();
    auto [previews_tx, previews_rx] = channel<protocol::WindowPreviewRequest>(kWindowPreviewQueue);

    auto session = std::make_shared<HostSession>(std::move(control_tx), std::move(frames_tx), std::move(previews_tx));
    session->runtime = &runtime;
    session->options = options;
    session->services = services;
    session->input = new_input_injector(services->input_services(), options->input, input_display(current),
                                        options->scroll_speed);
    if (options->source != CaptureSource::TestPattern && services->find_virtual_display_driver) {
        session->virtual_display_driver = services->find_virtual_display_driver();
    }
    // The idle limit is measured from this time, so a client that has not sent any input yet still
    // gets the full span.
    session->last_input.value = Clock::now();

    // The state is filled in without its lock, which is fine only because no thread or task has
    // the record yet.
    SessionState& state = session->state;
    if (link) state.client_name = link->peer_info().second;
    state.displays = std::move(displays);
    state.current_display = std::move(current);
    state.bitrate = initial_bitrate(*options);
    // Moved only now, since the client's name was read through `link` a few lines up.
    session->link = std::move(link);

    return NewHostSession{
        .session = std::move(session),
        .queues = SessionQueues{
            .control = std::move(control_rx),
            .frames = std::move(frames_rx),
            .window_previews = std::move(previews_rx),
        },
    };
}

std::shared_ptr<HostSession> start_host_session(Runtime& runtime, std::shared_ptr<link::LinkSession> link,
                                                std::shared_ptr<const HostOptions> options, SessionSlotHandles slot,
                                                std::shared_ptr<const SessionServices> services) {
    // Taken before anything else, so that a refused start has nothing to undo: no count was raised
    // and no thread started.
    std::optional<Receiver<link::LinkEvent>> events = link->take_event_receiver();
    if (!events) return nullptr;

    // `link` is copied because it is used again below. `options` and `services` are moved from and
    // must not be touched afterwards; the services are read back from the record instead.
    NewHostSession made = new_host_session(runtime, link, std::move(options), std::move(services));
    std::shared_ptr<HostSession> session = std::move(made.session);
    // The session in the run's slot is the one this one replaces (the run loop holds the slot's
    // lock around this call): its encoders may still be on their way back.
    if (slot.session_slot && slot.session_slot->session) {
        const std::lock_guard lock(session->replaced_encoders.mutex);
        session->replaced_encoders.value = slot.session_slot->session->encoders_given_back_seen;
    }
    const SessionServices& with = *session->services;
    log::info("corvane::session", "session: {} connected", link->peer_info().second);
    // What the host holds between sessions, with every earlier session's threads and pictures
    // gone: a figure that grows from one session to the next is memory the host keeps for ever.
    if (const auto in_use = platform::memory_in_use()) {
        log::debug("corvane::session", "session: {} KB of memory in use at its start", *in_use / 1024);
    }

    // The count goes up before the wake, so that whoever is woken finds the new number.
    // `keep_awake` and `privacy` are used without a check, so the services must bring both.
    with.keep_awake->awake_session_count += 1;
    with.keep_awake->wake();
    with.privacy->add_live_session();
    // Comes after the count was raised, because the poke makes the covers look at the counts
    // again.
    with.privacy->poke_covers(false);
    // A dry run must not reach the desktop's input, not even with a move by nothing.
    if (session->input->mode != InputMode::DryRun) nudge_input(*session->input);

    const auto executor = runtime.executor();
    std::vector<TaskHandle> tasks;
    tasks.push_back(spawn(executor,
                          session_control_writer(std::move(made.queues.control), link, with.times.close_delay,
                                                 session->control_load),
                          "session control writer"));
    tasks.push_back(spawn(executor, with.handlers.send_video_task(std::move(made.queues.frames), session),
                          "session video sender"));
    start_pipeline_thread(session);
    tasks.push_back(spawn(executor, with.handlers.session_supervisor(session), "session supervisor"));
    tasks.push_back(spawn(executor, with.handlers.display_preview_task(session), "session display previews"));
    tasks.push_back(spawn(executor, with.handlers.follow_window_task(session), "session window following"));
    tasks.push_back(spawn(executor, with.handlers.window_preview_worker(std::move(made.queues.window_previews), session),
                          "session window previews"));
    tasks.push_back(spawn(executor, gamepad_tick_task(session), "session gamepad tick"));
    tasks.push_back(spawn(executor, pen_tick_task(session), "session pen tick"));
    // The loop is given the handles of the eight tasks above, so a new task has to be added to
    // `tasks` before this point. The loop's own handle is not kept here.
    spawn(executor, session_control_loop(std::move(*events), session, std::move(tasks), std::move(slot)),
          "session control loop");
    return session;
}

}  // namespace corvane::host
