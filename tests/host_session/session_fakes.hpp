/*
 * Gives a test the services, options and handlers a host session is built from, with calls turned
 * into lines of text and answers taken from fields the test sets. SessionWorld owns the log, hands
 * it to the recording parts and wraps them in a SessionServices. A test sets the world's fields,
 * starts a session from the shared copies, waits for a line or for the session's end, and then
 * compares the log and the counts. The service callbacks hold a bare pointer to the world, which
 * must stay in place and outlive their use.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/thread_name.hpp"
#include "host/input_fixture.hpp"
#include "session/host_session.hpp"
#include "session/session_services.hpp"
#include "session/session_start.hpp"

// Recording stand-ins for what a host session reaches outside its record, all writing into one
// ordered log, so that a test sees what was called, in which order and on which thread.
namespace corvane::host::testing {

// The order of the lines is the order in which callers got the mutex. Calls on two threads have a
// fixed order only if the session itself puts one before the other.
class EventLog {
public:
    void add(std::string event) {
        {
            const std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        added_.notify_all();
    }
    // Waits until the event is in the log, at most `limit`.
    bool wait_for(std::string_view event, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // The predicate searches the whole log before the first wait, so a line added earlier
        // counts at once. It compares the full text: "pipeline started" does not find "pipeline
        // started on corvane-pipeline". A line removed by take is no longer found. False means the
        // limit passed.
        return added_.wait_for(lock, limit, [&] { return std::ranges::find(events_, event) != events_.end(); });
    }
    // Reads and empties in one locked step, so a line from another thread lands either in this
    // result or in the next read and is not lost between the two.
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::vector<std::string> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // Looks once without waiting, so it suits lines that must have been written by now, such as
    // after wait_for_end.
    bool contains(std::string_view event) const {
        const std::lock_guard lock(mutex_);
        return std::ranges::find(events_, event) != events_.end();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> events_;
};

class RecordingPrivacy final : public SessionPrivacy {
public:
    explicit RecordingPrivacy(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

    void add_live_session() override {
        ++live_sessions;
        log_->add("live +1");
    }
    void remove_live_session() override {
        --live_sessions;
        log_->add("live -1");
    }
    void add_cover_request() override {
        ++covers_wanted;
        log_->add("covers +1");
    }
    void remove_cover_request() override {
        --covers_wanted;
        log_->add("covers -1");
    }
    bool start_privacy_thread() override { return false; }
    void poke_covers(bool hide_now) override { log_->add(hide_now ? "poke hide" : "poke"); }
    std::uint32_t idle_minutes() override { return idle; }
    // The line goes in before the promise is set, so a test released by wait_for_end finds it in
    // the log. A std::promise takes one value and throws std::future_error on a second set_value,
    // so one object of this class serves one session end.
    void privacy_session_ended(bool dry_run, bool covers, bool last) override {
        log_->add(fmt::format("privacy ended dry_run={} covers={} last={}", dry_run, covers, last));
        ended_.set_value();
    }

    // Waits until a session ended (the end sequence's last step), at most `limit`.
    bool wait_for_end(std::chrono::seconds limit = std::chrono::seconds(20)) {
        return ended_future_.wait_for(limit) == std::future_status::ready;
    }

    std::atomic<int> live_sessions{0};
    std::atomic<int> covers_wanted{0};
    std::atomic<std::uint32_t> idle{0};  // what idle_minutes answers

private:
    std::shared_ptr<EventLog> log_;
    std::promise<void> ended_;
    // Must stay below ended_: members are initialised in order of declaration, and get_future
    // needs the promise to exist. It may be called once per promise, so the future is kept for
    // wait_for_end.
    std::future<void> ended_future_ = ended_.get_future();
};

class RecordingPads final : public SessionPads {
public:
    explicit RecordingPads(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    ~RecordingPads() override { log_->add("pads dropped"); }

    bool store_gamepad_state(std::uint8_t pad, std::uint16_t sequence, const protocol::GamepadReport&) override {
        log_->add(fmt::format("pad {} state {}", pad, sequence));
        return changes;
    }
    void check_gamepad_silence() override { log_->add("pads silence check"); }
    void apply_gamepad_change(const protocol::GamepadChange&) override { log_->add("pads change"); }
    // Names the calling thread because a test checks that unplugging runs on one of the runtime's
    // blocking threads.
    void unplug_gamepads() override { log_->add("pads unplugged on " + current_thread_name()); }

    bool changes = true;  // what store_gamepad_state answers

private:
    std::shared_ptr<EventLog> log_;
};

// An encoder that records its bit rates and its release.
class RecordingEncoder final : public StreamEncoder {
public:
    explicit RecordingEncoder(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    // Runs when the last shared_ptr goes, so the line marks the moment nothing holds the encoder
    // any more.
    ~RecordingEncoder() override { log_->add("encoder released"); }

    bool send_bitrate(std::uint32_t bits_per_second) override {
        log_->add(fmt::format("bitrate {}", bits_per_second));
        return !gone;
    }
    const EncoderCounters& counters() const override { return counters_; }
    bool gpu_frames() const override { return false; }
    bool hardware() const override { return true; }
    std::string description() const override { return "recording encoder"; }

    bool gone = false;

private:
    std::shared_ptr<EventLog> log_;
    EncoderCounters counters_;
};

// Handlers of the session's other half that record their calls as "name args on thread".
inline SessionHandlers recording_handlers(std::shared_ptr<EventLog> log) {
    // The thread name is read when a handler runs, not when the set is built: a "mic true" handled
    // on a thread named corvane-input is logged as "mic true on corvane-input".
    const auto on = [](std::string_view event) { return fmt::format("{} on {}", event, current_thread_name()); };
    SessionHandlers handlers;
    // Each handler that logs holds its own shared_ptr to the log, so the log lives as long as the
    // handlers do.
    handlers.hello = [log, on](HostSession&, const protocol::ClientHello& hello) {
        log->add(on("hello " + hello.device_name));
    };
    handlers.viewport = [log, on](HostSession&, const protocol::Viewport& viewport) {
        log->add(on(fmt::format("viewport {}x{}", viewport.width, viewport.height)));
    };
    handlers.video_paused = [log, on](HostSession&, bool paused) { log->add(on(fmt::format("videoPaused {}", paused))); };
    handlers.select_display = [log, on](HostSession&, std::uint32_t id) { log->add(on(fmt::format("selectDisplay {}", id))); };
    handlers.region = [log, on](HostSession&, const protocol::Region& region) {
        log->add(on(fmt::format("region {}", region.width)));
    };
    handlers.gamepad_change = [log, on](HostSession&, const protocol::GamepadChange& change) {
        log->add(on(fmt::format("gamepad {}", change.id)));
    };
    handlers.data_saver = [log, on](HostSession&, bool on_off) { log->add(on(fmt::format("dataSaver {}", on_off))); };
    handlers.audio = [log, on](HostSession&, bool on_off) { log->add(on(fmt::format("audio {}", on_off))); };
    handlers.mic = [log, on](HostSession&, bool on_off) { log->add(on(fmt::format("mic {}", on_off))); };
    handlers.virtual_display = [log, on](HostSession&, bool on_off) {
        log->add(on(fmt::format("virtualDisplay {}", on_off)));
    };
    handlers.frame_rate = [log, on](HostSession&, std::uint32_t fps) { log->add(on(fmt::format("frameRate {}", fps))); };
    handlers.hdr = [log, on](HostSession&, bool on_off) { log->add(on(fmt::format("hdr {}", on_off))); };
    handlers.quality = [log, on](HostSession&, const protocol::StreamQuality& quality) {
        // A missing bit rate is logged as 0 and cannot be told apart from a bit rate of 0.
        log->add(on(fmt::format("quality {}", quality.bitrate.value_or(0))));
    };
    handlers.send_window_list = [log, on](HostSession&) { log->add(on("listWindows")); };
    handlers.select_window = [log, on](HostSession&, std::uint64_t id) { log->add(on(fmt::format("selectWindow {}", id))); };
    handlers.refresh_window_list_soon = [log, on](HostSession&) { log->add(on("refresh window list")); };
    handlers.window_action = [log, on](std::shared_ptr<HostSession>, std::uint64_t id, protocol::WindowActionKind) {
        log->add(on(fmt::format("windowAction {}", id)));
    };
    handlers.switch_display = [log, on](HostSession&, std::uint32_t id, bool centre, std::string_view reason) {
        // The reason follows the flag with no space added: id 2, centre true and the reason " (x)"
        // give "switch to 2 centre=true (x)".
        log->add(on(fmt::format("switch to {} centre={}{}", id, centre, reason)));
    };
    handlers.pipeline_thread_main = [log, on](std::shared_ptr<HostSession> session) {
        log->add(on("pipeline started"));
        // Blocks for the next request and drops its ticket without acting on it. The loop ends
        // when the wait returns something other than a SwitchTicket, which lets the thread finish.
        while (std::holds_alternative<SwitchTicket>(session->stream_switch.wait_switch_request())) {
        }
        log->add("pipeline ended");
    };
    handlers.send_display_list = [log](HostSession&, bool always) {
        log->add(fmt::format("display list always={}", always));
    };
    handlers.drop_window_sized_display = [log](HostSession&, bool notify) {
        log->add(fmt::format("drop window-sized display notify={}", notify));
    };
    handlers.send_stream_update = [log](HostSession&) { log->add("stream update"); };
    // Receives and drops frames until recv yields nothing, so they do not pile up in the channel.
    // This and the coroutines below capture nothing: a lambda coroutine reads its captures from
    // the closure object, which may be gone when it resumes, while its parameters live in the
    // coroutine frame.
    handlers.send_video_task = [](Receiver<SessionFrame> frames, std::shared_ptr<HostSession>) -> asio::awaitable<void> {
        while (co_await frames.recv()) {
        }
    };
    handlers.session_supervisor = [](std::shared_ptr<HostSession>) -> asio::awaitable<void> { co_return; };
    handlers.display_preview_task = [](std::shared_ptr<HostSession>) -> asio::awaitable<void> { co_return; };
    handlers.follow_window_task = [](std::shared_ptr<HostSession>) -> asio::awaitable<void> { co_return; };
    handlers.window_preview_worker = [](Receiver<protocol::WindowPreviewRequest> requests,
                                        std::shared_ptr<HostSession>) -> asio::awaitable<void> {
        while (co_await requests.recv()) {
        }
    };
    return handlers;
}

// A monitor of the desktop at a place, with an id.
inline platform::Monitor test_monitor(std::uint32_t id, std::int32_t left, bool primary = false) {
    // The size is fixed at 1920 by 1080 and top keeps the struct's default. Id 2 at left 1920
    // reaches to 3840, so monitors side by side need lefts 1920 apart.
    platform::Monitor monitor;
    monitor.device_name = fmt::format("\\\\.\\DISPLAY{}", id);
    monitor.name = fmt::format("DISPLAY{}", id);
    monitor.left = left;
    monitor.right = left + 1920;
    monitor.bottom = 1080;
    monitor.id = id;
    monitor.primary = primary;
    return monitor;
}

// Everything a test session needs: the log, the recording parts and the services over them.
struct SessionWorld {
    // The members' own initialisers run before this body, so the log already exists when the
    // privacy recorder takes it, although it is declared further down.
    explicit SessionWorld(InputMode mode = InputMode::Inject) {
        input_system = std::make_shared<RecordingInput>();
        privacy = std::make_shared<RecordingPrivacy>(log);
        // The callbacks read the world's fields when they are called, and without a lock. Set
        // monitors, driver, off_result and wake before the session's threads can ask for them.
        services.list_monitors = [this]() -> Result<std::vector<platform::Monitor>> { return monitors; };
        services.find_virtual_display_driver = [this]() -> std::optional<VirtualDisplayDriver> {
            log->add("driver looked for");
            return driver;
        };
        services.virtual_display_off = [this](const VirtualDisplayDriver&) -> Status {
            log->add("virtual display off on " + current_thread_name());
            return off_result;
        };
        services.input_services = [this] { return make_services(input_system, clock); };
        services.privacy = privacy;
        services.keep_awake = &keep_awake;
        services.open_gamepad_bus = [this](InputMode) -> std::unique_ptr<SessionPads> {
            return std::make_unique<RecordingPads>(log);
        };
        services.apply_client_clipboard = [this](GuardedClipboardEcho&, std::string_view text, InputMode) {
            log->add(fmt::format("clipboard {} on {}", text, current_thread_name()));
        };
        services.play_microphone_packet = [this](MicrophonePlayback&, const protocol::AudioDatagram& sound) {
            log->add(fmt::format("microphone {} channels {} bytes {}", sound.microphone ? 5 : 17, sound.channels,
                                 sound.packet.size()));
        };
        services.handlers = recording_handlers(log);
        services.times.close_delay = std::chrono::milliseconds(20);
        services.wake_adapter_info = [this] { return wake; };
        services.spawn_cursor_thread = [this](CursorSession) { log->add("cursor thread"); };
        services.spawn_clipboard_thread = [this](ClipboardSession, std::shared_ptr<GuardedClipboardEcho>) {
            log->add("clipboard thread");
        };
        services.set_virtual_display_size = [this](const VirtualDisplayDriver&, std::uint32_t width,
                                                   std::uint32_t height,
                                                   std::uint32_t refresh_hz) -> Result<platform::Monitor> {
            log->add(fmt::format("virtual display {}x{} at {}", width, height, refresh_hz));
            if (!virtual_display_works) return fail("the driver did not answer");
            // The new monitor sits right of the default one, which ends at 1920. A request for
            // 1280 by 800 gives left 1920, right 3200 and bottom 800, with the id from
            // virtual_display_id.
            platform::Monitor made = test_monitor(virtual_display_id, 1920);
            made.right = made.left + static_cast<std::int32_t>(width);
            made.bottom = static_cast<std::int32_t>(height);
            return made;
        };
        services.keyboard_follows_front_window = [this](const DisplayRect& rect) {
            log->add(fmt::format("keyboard follows {},{},{},{}", rect.left, rect.top, rect.right, rect.bottom));
        };
        options.input = mode;
    }

    // Copies the services as they are now. Fields such as services.times must be changed first, as
    // a later change does not reach a session started from this copy.
    std::shared_ptr<const SessionServices> shared_services() const {
        return std::make_shared<const SessionServices>(services);
    }
    std::shared_ptr<const HostOptions> shared_options() const { return std::make_shared<const HostOptions>(options); }

    // A session record without a link, tasks or threads.
    NewHostSession record(Runtime& runtime) {
        // The result also carries the receiving end of the control queue, which a test can hand to
        // a writer of its own.
        return new_host_session(runtime, nullptr, shared_options(), shared_services());
    }

    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    TestClock clock;
    std::shared_ptr<RecordingInput> input_system;
    std::shared_ptr<RecordingPrivacy> privacy;
    KeepAwake keep_awake;
    Result<std::vector<platform::Monitor>> monitors = std::vector<platform::Monitor>{test_monitor(1, 0, true)};
    std::optional<VirtualDisplayDriver> driver;
    Status off_result;
    std::optional<protocol::WakeInfo> wake;  // the adapter found for `wake`
    bool virtual_display_works = true;
    std::uint32_t virtual_display_id = 9;
    HostOptions options;
    SessionServices services;
};

}  // namespace corvane::host::testing
