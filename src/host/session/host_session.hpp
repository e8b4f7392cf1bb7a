#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "corvane/base/channel.hpp"
#include "corvane/base/repeat_limit.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/set_once.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/platform/monitors.hpp"
#include "corvane/protocol/clipboard_echo.hpp"
#include "corvane/protocol/control_kind.hpp"
#include "corvane/protocol/control_message.hpp"
#include "desktop/clipboard_sharing.hpp"
#include "desktop/input_injector.hpp"
#include "session/host_options.hpp"
#include "session/keep_awake.hpp"
#include "session/preview_settings.hpp"
#include "session/running_stream.hpp"
#include "session/session_services.hpp"
#include "session/wake_signal.hpp"
#include "sound/microphone_playback.hpp"
#include "sound/sound_capture.hpp"
#include "video/device_cache.hpp"
#include "video/encoded_frame_queue.hpp"
#include "video/stream_switch.hpp"
#include "video/virtual_display.hpp"

// One connected client at the host: the record that the session's tasks, its pipeline, cursor
// and clipboard threads and its short blocking jobs share. The fields that change while the
// session runs sit behind locks: most behind the session lock (`HostSession::mutex`, guarding
// `state`), the rest behind small locks of their own named beside them. Lock order: the session
// lock may be held while `switch_timing`'s lock or the microphone's receiver lock is taken, never
// the reverse; every other pair of these locks is never held at once.
namespace corvane::host {

struct HostSession;

// One item of the session's outgoing control queue: an encoded control message, or the mark
// after which the control writer closes the connection.
struct ControlQueueItem {
    struct Message {
        protocol::ControlKind kind = protocol::ControlKind::Bye;  // for the writer's log lines
        std::vector<std::uint8_t> bytes{};  // the JSON envelope
    };
    struct Close {};

    std::variant<Message, Close> item;
};

// How much waits on the session's outgoing control queue, against its limits, and whether the
// client stopped reading: shared by everything that queues (through the session) and the control
// writer. A client that sends requests and never reads the answers would otherwise make the host
// keep every answer.
struct ControlQueueLoad {
    struct Limits {
        std::size_t items = 4096;
        std::size_t bytes = 16 * 1024 * 1024;
    };

    Limits limits{};
    std::atomic<std::size_t> items{0};
    std::atomic<std::size_t> bytes{0};
    // Set once the queue would pass a limit: nothing more is queued, and the writer ends the
    // session.
    SetOnce<bool> overflowed{};
};

// The session's window actions handed to the blocking threads and not done yet, and those
// dropped since the last one taken: a client asking faster than they run must not fill the
// blocking threads (each action waits a little for the window) nor hold up the session's end.
struct WindowActionLoad {
    static constexpr std::size_t kMostWaiting = 8;
    std::size_t waiting = 0;
    std::uint64_t dropped = 0;
};

// What the encoder is told to produce, in bits per second. The session start fills it; the
// stream build and the `quality` handler change it; the video sender cuts `current` after a
// dropped frame and the supervisor raises it back towards `target`. Times are seconds on the
// monotonic clock since the process's origin (`seconds_since_origin`).
struct BitrateControl {
    std::optional<std::int64_t> client_request{};  // the client's `quality` bit rate in force
    std::int64_t floor = 1'000'000;                 // a cut goes no lower
    std::int64_t max_option = kDefaultMaxBitrate;   // --max-bitrate: caps computed bit rates
    double bits_per_pixel = 0.08;                   // per pixel and frame, for computed bit rates
    std::int64_t ceiling = 100'000'000;             // caps what a client may ask for
    std::int64_t target = 0;
    std::int64_t current = 0;
    double last_drop = -std::numeric_limits<double>::infinity();   // the last dropped frame
    double last_raise = -std::numeric_limits<double>::infinity();  // the last raise
    // The picture the computed bit rate was figured for.
    std::int64_t base_width = 1280;
    std::int64_t base_height = 720;
    std::int64_t fps = kDefaultFps;
};

// The bit rate control of a new session: target and current are the smaller of the maximum and
// the larger of fps x 1280 x 720 x 0.08 and 1,000,000; the ceiling is the maximum when it was
// given, else 100,000,000.
BitrateControl initial_bitrate(const HostOptions& options);

// Seconds since one process-wide origin (the first call), for the bit rate rules.
double seconds_since_origin(Clock::time_point at);
double seconds_since_origin();

// A float as a 64-bit integer: truncated toward zero, NaN as 0, beyond the range as its nearest
// end.
std::int64_t saturating_i64(double value);

// The frames sent since the supervisor's last statistics line, and what that line measured.
struct FrameStatistics {
    std::uint32_t frames_sent = 0;
    std::uint64_t bytes_sent = 0;  // VideoFrame bytes of the frames sent
    std::uint64_t drops = 0;       // frames the link dropped
    double encode_sum = 0;         // ms
    // ms sums of the frames sent: grab, scale, copy, queue, input, encode, send.
    std::array<double, 7> step_sums{};
    double slowest = 0;  // the largest per-frame total, ms
    double last_fps = 0;
    double last_kbps = 0;
};

// How long one display switch took and how the pointer fared meanwhile; open while `started`
// is set. `switch_display` opens it, the stream build fills `steps` and `first_frame`, the
// datagrams count pointer moves, the video sender reports and closes it at the first keyframe.
struct DisplaySwitchTiming {
    std::optional<Clock::time_point> started{};
    Clock::duration longest_gap{};
    std::optional<Clock::time_point> first_frame{};
    std::optional<Clock::time_point> last_move{};
    // ms: displays, old capture, old encoder, gpu, encoder, capture, device, duplication.
    std::array<double, 8> steps{};
    std::uint32_t display = 0;
    std::uint32_t moves = 0;
};

// A virtual display the session made at the size of the client's window.
struct WindowSizedDisplay {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t display_id = 0;         // the virtual display
    std::uint32_t return_display_id = 0;  // the display streamed before it
    std::uint32_t refresh_hz = 60;
};

// The feature words of `welcome` this session granted, out of the host's 18.
class GrantedFeatures {
public:
    void grant(std::string_view word);
    bool has(std::string_view word) const;
    void clear() { bits_ = 0; }

private:
    std::uint32_t bits_ = 0;
};

// Everything behind the session lock.
struct SessionState {
    BitrateControl bitrate{};
    // The last `stream` sent; its bitrate follows the supervisor's raises.
    std::optional<protocol::StreamDescription> stream_description{};
    std::optional<protocol::StatsReport> client_stats{};  // the client's latest `stats`
    std::string client_name{};  // the link's peer name until `hello` names the device
    std::optional<protocol::Viewport> client_viewport{};
    std::vector<platform::Monitor> displays{};  // the display list last read
    platform::Monitor current_display{};        // the streamed display
    // The displays last sent in `displays`, and the current id sent with them.
    std::optional<std::vector<protocol::DisplayInfo>> last_sent_displays{};
    std::uint32_t last_sent_display_id = 0;
    std::unique_ptr<RunningStream> stream{};
    // Numbers the stream descriptions; a region change raises it without a new build.
    std::uint64_t generation = 0;
    // The build that made the running stream: frames of other builds are not sent.
    std::uint64_t stream_generation = 0;
    std::optional<PreviewSettings> preview_settings{};
    std::uint64_t preview_changes = 0;  // grows with every `displayPreviews`
    std::uint64_t preview_bytes = 0;    // picture bytes sent since the last statistics line
    FrameStatistics frames{};

    // The client's choices.
    bool video_wanted = false;  // set by `hello`: a stream should run while not paused
    bool video_paused = false;
    bool data_saver = false;
    bool hdr_asked = false;
    std::optional<std::uint32_t> asked_fps{};
    std::optional<protocol::Region> region{};  // none: the whole display
    std::optional<std::int64_t> quality_bitrate{};
    std::optional<double> quality_scale{};  // only below 1

    // What `hello` established.
    bool displays_offered = false;  // the client takes `displays`
    bool desktop_client = false;    // platform "windows", "macos" or "linux"
    bool hdr_offered = false;
    bool quality_offered = false;
    bool welcomed = false;  // `welcome` was sent: the first hello is done
    GrantedFeatures granted{};

    // The stream's own marks.
    bool awaiting_keyframe = false;  // frames are held back until the next keyframe
    bool new_stream = false;         // taken by the cursor thread
    bool test_pattern_fallback = false;  // the display's capture failed: the pattern stands in
    bool memory_frames = false;      // frames go through memory from now on
    bool put_away = false;           // the supervisor's record

    // The last keyframe request taken, and how many came too soon after it since.
    std::optional<Clock::time_point> last_keyframe_request{};
    std::uint64_t keyframe_requests_left_out = 0;

    std::uint16_t cursor_sequence = 0;
    // The last accepted absolute pointer datagram's sequence number; none before the first.
    std::optional<std::uint16_t> pointer_sequence{};

    // Taken down by the end sequence.
    std::optional<SoundCapture> sound_capture{};
    std::optional<MicrophonePlayback> microphone_playback{};
    std::optional<WindowSizedDisplay> window_sized_display{};
    bool covers = false;  // this session's client asked for the privacy covers

    bool ended = false;  // set first by the end sequence; loops look at it
};

// A lock and what it guards, for the session's small separately locked fields.
template <class T>
struct Locked {
    mutable std::mutex mutex;
    T value;
};

// The run loop's slot of the current session, and a session's own cell of the same kind.
struct SessionSlot {
    std::mutex mutex;
    std::shared_ptr<HostSession> session{};
};

// What a session needs to leave the run loop's bookkeeping tidy at its end.
struct SessionSlotHandles {
    std::shared_ptr<SessionSlot> session_slot{};
    std::shared_ptr<SessionSlot> own{};  // filled with the session's handle by the run loop
    bool dry_run = false;                // the input mode is dry-run
};

struct HostSession : std::enable_shared_from_this<HostSession> {
    HostSession(Sender<ControlQueueItem> control_queue, Sender<SessionFrame> frame_queue,
                Sender<protocol::WindowPreviewRequest> window_preview_queue)
        : control_queue(std::move(control_queue)),
          frame_queue(std::move(frame_queue)),
          window_preview_queue(std::move(window_preview_queue)) {}
    // Closes the stream switch and waits for a pipeline thread that was never joined.
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Set once by the session start, then only read.
    Runtime* runtime = nullptr;  // the host's runtime: the session's tasks and blocking jobs
    std::shared_ptr<link::LinkSession> link{};
    std::shared_ptr<const HostOptions> options{};
    std::shared_ptr<const SessionServices> services{};
    std::optional<VirtualDisplayDriver> virtual_display_driver{};  // never with the test pattern
    std::shared_ptr<InputInjector> input{};  // its mode is the session's input mode

    // Queues; their receiving ends belong to the control writer, the video sender and the
    // window preview worker.
    Sender<ControlQueueItem> control_queue;
    std::shared_ptr<ControlQueueLoad> control_load = std::make_shared<ControlQueueLoad>();
    Sender<SessionFrame> frame_queue;
    Sender<protocol::WindowPreviewRequest> window_preview_queue;  // room for 32

    // Set by the video sender and the region handler; each stream's frame sink takes it.
    std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(true);
    // The clipboard's echo guard, shared with the clipboard thread.
    std::shared_ptr<GuardedClipboardEcho> clipboard = std::make_shared<GuardedClipboardEcho>();
    StreamSwitch stream_switch;
    Locked<std::optional<std::thread>> pipeline_thread;
    // The stream build's stores: graphics devices shared by encoders and held alone by captures
    // (each cache has its own lock), and the adapters whose encoders took no frames on the card.
    GpuDevices device_cache;
    GpuDevices capture_device_cache;
    Locked<std::set<std::pair<std::int32_t, std::uint32_t>>> memory_only_adapters;  // LUIDs (high, low)
    Locked<std::optional<PutAsideEncoder>> put_aside_encoder;
    // Ready once the session's end has let go of its encoders and their threads have given them
    // back (a software one is kept for the next stream), or gave up waiting for that.
    std::promise<void> encoders_given_back;
    std::shared_future<void> encoders_given_back_seen = encoders_given_back.get_future().share();
    // The session this one replaced: its encoders_given_back_seen, waited for (a little) before this
    // session first opens an encoder of its own, so as to take one of those over instead.
    Locked<std::shared_future<void>> replaced_encoders;
    std::atomic<bool> rebuilding{false};  // a stream build runs; only detects overlap
    WakeSignal preview_wakeup;
    Locked<std::unique_ptr<SessionPads>> pads;  // none until a hello opens the controller bus
    Locked<Clock::time_point> last_input;
    Locked<std::optional<Clock::time_point>> last_key_or_click;
    Locked<std::optional<Clock::time_point>> last_pointer_move;
    Locked<DisplaySwitchTiming> switch_timing;
    Locked<WindowActionLoad> window_actions;
    // Made at the first line about what the client sent wrong, with the session's times.
    Locked<std::optional<RepeatLimit>> client_lines;

    // The session lock and what it guards.
    mutable std::mutex mutex;
    SessionState state;
};

// Whether `welcome` was sent, read under the session lock.
bool welcomed(HostSession& session);

}  // namespace corvane::host
