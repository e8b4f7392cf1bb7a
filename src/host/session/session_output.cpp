/*
 * Puts what the host tells the client on one outgoing queue, limited by items and bytes, and keeps
 * records of the client's activity, each under its own lock. Load is counted before an item goes
 * in and taken back if it is refused. Nothing here lowers it for items that went in, so whoever
 * empties the queue has to. The remaining functions ask for a keyframe or look up display and
 * sound facts.
 */
#include "session/session_output.hpp"

#include <string>

#include "corvane/platform/monitors.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/host_session.hpp"
#include "session/session_log.hpp"
#include "sound/sound_devices.hpp"

namespace corvane::host {

namespace {

// Queues an item within the queue's limits; the first item past them marks the client as one
// that does not read, and the control writer then ends the session.
void queue_item(HostSession& session, ControlQueueItem item, std::size_t size) {
    ControlQueueLoad& load = *session.control_load;
    // After an overflow every later item is dropped, `bye` and the close marker included.
    if (load.overflowed.is_set()) return;
    // fetch_add returns the old value, so adding this item gives the total with it. Counting
    // before checking lets threads that queue at once see each other's share. With a limit of 3
    // and 3 waiting, the total is 4: the item is refused, the count returns to 3, and the warning
    // says 3.
    const std::size_t items = load.items.fetch_add(1) + 1;
    const std::size_t bytes = load.bytes.fetch_add(size) + size;
    if (items > load.limits.items || bytes > load.limits.bytes) {
        load.items.fetch_sub(1);
        load.bytes.fetch_sub(size);
        if (load.overflowed.set(true)) {
            log::warn(kSessionLog,
                      "session: the client reads nothing of what the host sends ({} messages of {} bytes wait); "
                      "ending the session",
                      items - 1, bytes - size);
        }
        return;
    }
    if (!session.control_queue.try_send(std::move(item))) {
        // The load is given back here too, or the counters would hold an item that nobody will
        // ever take out.
        load.items.fetch_sub(1);
        load.bytes.fetch_sub(size);
    }
}

}  // namespace

void queue_control_message(HostSession& session, const protocol::ControlMessage& message) {
    const std::string text = protocol::encode_control(message);
    ControlQueueItem item{ControlQueueItem::Message{
        .kind = protocol::control_kind(message),
        .bytes = std::vector<std::uint8_t>(text.begin(), text.end()),
    }};
    queue_item(session, std::move(item), text.size());
}

void send_bye_and_close(HostSession& session, std::string_view reason) {
    queue_control_message(session, protocol::Bye{.reason = std::string(reason)});
    // The marker follows `bye` in the queue, so the reason comes before the close. It weighs no
    // bytes but still counts as one item.
    queue_item(session, ControlQueueItem{ControlQueueItem::Close{}}, 0);
}

namespace {

void say_left_out(std::string_view kind, std::uint64_t count) {
    log::info(kSessionLog, "session: {} more lines of \"{}\" from this client were left out", count, kind);
}

}  // namespace

void log_client_line(HostSession& session, log::Level level, std::string_view kind, std::string_view line) {
    RepeatLimit::Verdict verdict;
    {
        // The lock covers only the verdict; the writing happens after it is released. The limiter
        // is made on the first line, with default times when the session has no services.
        const std::lock_guard lock(session.client_lines.mutex);
        auto& limit = session.client_lines.value;
        if (!limit) {
            const SessionTimes times = session.services ? session.services->times : SessionTimes{};
            limit.emplace(times.client_line_burst, times.client_line_window);
        }
        verdict = limit->admit(kind, session.services ? session.services->now() : Clock::now());
    }
    if (!verdict.write) return;
    if (verdict.left_out > 0) say_left_out(kind, verdict.left_out);
    log::event(level, kSessionLog, "{}", line);
}

void say_left_out_client_lines(HostSession& session) {
    std::vector<std::pair<std::string, std::uint64_t>> left;
    {
        // The counts are taken out under the lock and logged after it, so logging does not hold up
        // log_client_line.
        const std::lock_guard lock(session.client_lines.mutex);
        if (session.client_lines.value) left = session.client_lines.value->take_left_out();
    }
    for (const auto& [kind, count] : left) say_left_out(kind, count);
}

void stamp_input(HostSession& session) {
    const Clock::time_point now = Clock::now();
    const std::lock_guard lock(session.last_input.mutex);
    session.last_input.value = now;
}

void stamp_key_or_click(HostSession& session) {
    // The two stamps have separate locks, taken one after the other and never together.
    stamp_input(session);
    const Clock::time_point now = Clock::now();
    const std::lock_guard lock(session.last_key_or_click.mutex);
    session.last_key_or_click.value = now;
}

void request_keyframe(HostSession& session) {
    session.keyframe_wanted->store(true);
    // Unlike queueing a message, this takes the session lock itself. With no stream running, only
    // the flag is left set.
    const std::lock_guard lock(session.mutex);
    if (session.state.stream) session.state.stream->capture.shared().repaint.store(true);
}

bool any_display_hdr_on(const HostOptions& options, platform::DisplaySystem& system) {
    if (options.source == CaptureSource::TestPattern) return true;
    const auto monitors = platform::list_monitors(system);
    if (!monitors) return false;
    for (const auto& monitor : *monitors) {
        const auto path = platform::find_display_target(system, monitor.device_name);
        // A monitor whose target or colour state cannot be read is skipped, and the search goes on
        // with the next.
        if (!path) continue;
        const auto colour = system.advanced_colour(*path);
        if (colour && colour->enabled) return true;
    }
    return false;
}

bool any_display_hdr_on(const HostOptions& options) {
    // Checked here as well, so that the test pattern does not touch the system's displays at all.
    if (options.source == CaptureSource::TestPattern) return true;
    return any_display_hdr_on(options, platform::system_displays());
}

std::optional<std::string> mic_playback_device(const HostOptions& options) {
    if (!options.mic) return std::nullopt;
    // A device named in the options is returned as given, without looking whether it exists; the
    // cable is searched for only when none is named.
    if (options.mic_device) return options.mic_device;
    return find_cable_device();
}

}  // namespace corvane::host
