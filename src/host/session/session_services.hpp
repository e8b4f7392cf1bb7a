#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/platform/hevc_encoders.hpp"
#include "corvane/platform/monitors.hpp"
#include "corvane/protocol/clipboard_echo.hpp"
#include "corvane/protocol/control_message.hpp"
#include "corvane/protocol/datagram.hpp"
#include "desktop/clipboard_sharing.hpp"
#include "desktop/input_display.hpp"
#include "desktop/input_injector.hpp"
#include "desktop/input_mode.hpp"
#include "session/cursor_thread.hpp"
#include "session/keep_awake.hpp"
#include "session/window_session.hpp"
#include "sound/microphone_playback.hpp"
#include "sound/sound_capture.hpp"
#include "video/encoded_frame_queue.hpp"
#include "video/virtual_display.hpp"

// What a host session reaches outside its own record: the desktop's privacy covers and pads,
// the displays, the clipboard and windows, and the other half of the session (message handlers,
// the pipeline thread and the tasks that send and watch). The session start takes them as one
// `SessionServices`; the process's are `default_session_services`, tests hand in recording ones.
namespace corvane::host {

struct HostSession;
template <class T>
struct Locked;

// The privacy covers and the lock after the last session, as a session uses them. The counts
// are the process's: running sessions, and sessions whose client asked for covers.
class SessionPrivacy {
public:
    virtual ~SessionPrivacy() = default;

    virtual void add_live_session() = 0;
    virtual void remove_live_session() = 0;
    virtual void add_cover_request() = 0;
    virtual void remove_cover_request() = 0;
    // Makes the covers' window once; whether it exists.
    virtual bool start_privacy_thread() = 0;
    // Tells the covers to look at the counts again (message 0x8001 to their window); nothing
    // while there is no window.
    virtual void poke_covers(bool hide_now) = 0;
    // Minutes without input after which a session ends; 0 keeps sessions.
    virtual std::uint32_t idle_minutes() = 0;
    // A session ended: with locking chosen (or owed) and `last`, the PC locks a little later
    // unless a new session begins; with `dry_run` that is only logged.
    virtual void privacy_session_ended(bool dry_run, bool covers, bool last) = 0;
};

// A session's virtual pads (the desktop's controller slots), behind the session's pad lock.
class SessionPads {
public:
    virtual ~SessionPads() = default;

    // A controller datagram's state; true when the pad's state changed.
    virtual bool store_gamepad_state(std::uint8_t pad, std::uint16_t sequence,
                                     const protocol::GamepadReport& report) = 0;
    // Releases everything on a pad not heard from for too long.
    virtual void check_gamepad_silence() = 0;
    // A `gamepad` message: plugs the slot's pad in or out.
    virtual void apply_gamepad_change(const protocol::GamepadChange& change) = 0;
    // Unplugs every pad (blocking).
    virtual void unplug_gamepads() = 0;
};

// The other half of the session, called by the session start and the control loop. The
// defaults are the functions of the same names; tests put recording ones in.
struct SessionHandlers {
    using Session = HostSession&;
    using Shared = std::shared_ptr<HostSession>;

    // The message handlers; each may block, so the control loop runs them in blocking sections.
    std::function<void(Session, const protocol::ClientHello&)> hello;
    std::function<void(Session, const protocol::Viewport&)> viewport;
    std::function<void(Session, bool paused)> video_paused;
    std::function<void(Session, std::uint32_t display)> select_display;
    std::function<void(Session, const protocol::Region&)> region;
    std::function<void(Session, const protocol::GamepadChange&)> gamepad_change;
    std::function<void(Session, bool enabled)> data_saver;
    std::function<void(Session, bool enabled)> audio;
    std::function<void(Session, bool enabled)> mic;
    std::function<void(Session, bool enabled)> virtual_display;
    std::function<void(Session, std::uint32_t fps)> frame_rate;
    std::function<void(Session, bool enabled)> hdr;
    std::function<void(Session, const protocol::StreamQuality&)> quality;
    std::function<void(Session)> send_window_list;
    std::function<void(Session, std::uint64_t window)> select_window;
    std::function<void(Session)> refresh_window_list_soon;
    // Runs on the runtime's blocking threads; nobody waits for it.
    std::function<void(Shared, std::uint64_t window, protocol::WindowActionKind)> window_action;
    // Moves the stream to another display; `force_centre` puts the pointer in its middle even
    // when it already lies on it; `reason` ends the log line.
    std::function<void(Session, std::uint32_t display, bool force_centre, std::string_view reason)> switch_display;

    // The body of the "corvane-pipeline" thread: builds and rebuilds the stream until the
    // session's stream switch is closed.
    std::function<void(Shared)> pipeline_thread_main;
    // The display list, the way back from a window-sized display and the stream's description,
    // as the handshake and the setting handlers call them.
    // Sends `displays` (`always`: even when unchanged) and keeps the session's copy of the list.
    std::function<void(Session, bool always)> send_display_list;
    // Goes back to the display streamed before the window-sized one; `notify` answers the client.
    std::function<void(Session, bool notify)> drop_window_sized_display;
    // Queues `stream` with the running stream's description, when there is one.
    std::function<void(Session)> send_stream_update;
    // Task bodies started with the session; each ends when aborted or when its queue ends.
    std::function<asio::awaitable<void>(Receiver<SessionFrame>, Shared)> send_video_task;
    std::function<asio::awaitable<void>(Shared)> session_supervisor;
    std::function<asio::awaitable<void>(Shared)> display_preview_task;
    std::function<asio::awaitable<void>(Shared)> follow_window_task;
    std::function<asio::awaitable<void>(Receiver<protocol::WindowPreviewRequest>, Shared)> window_preview_worker;
};

SessionHandlers default_session_handlers();

// The session's own waits; tests make them short.
struct SessionTimes {
    std::chrono::milliseconds close_delay{150};  // from the close marker to the close
    std::chrono::milliseconds gamepad_tick{250};
    std::chrono::milliseconds pen_tick{100};
    // A client's keyframe requests are taken at most this often; the rest are counted.
    std::chrono::milliseconds keyframe_spacing{500};
    // Lines about what a client sent wrong: this many of a kind in every window, the rest counted.
    std::size_t client_line_burst = 5;
    std::chrono::milliseconds client_line_window{10'000};
};

struct SessionServices {
    std::function<Result<std::vector<platform::Monitor>>()> list_monitors;
    // Empty: no driver is looked for.
    std::function<std::optional<VirtualDisplayDriver>()> find_virtual_display_driver;
    std::function<Status(const VirtualDisplayDriver&)> virtual_display_off;
    // Gives the driver's display the client's size (width, height, refresh Hz).
    std::function<Result<platform::Monitor>(const VirtualDisplayDriver&, std::uint32_t, std::uint32_t, std::uint32_t)>
        set_virtual_display_size;
    // The HEVC encoders streams choose from; none: the system's.
    std::shared_ptr<platform::HevcEncoders> hevc_encoders;
    // What the session's input front-end injects through.
    std::function<InputServices()> input_services;
    std::shared_ptr<SessionPrivacy> privacy;
    KeepAwake* keep_awake = nullptr;
    // The desktop's windows for the window list, actions and pictures and the display previews.
    WindowServices windows{};
    // The pads for a client that offered controllers; none when the bus cannot be opened.
    std::function<std::unique_ptr<SessionPads>(InputMode)> open_gamepad_bus;
    // Puts a client's clipboard text on the host's clipboard (dry-run only logs); blocking.
    // Empty: this host has no clipboard.
    std::function<void(GuardedClipboardEcho&, std::string_view text, InputMode)> apply_client_clipboard;
    std::function<void(MicrophonePlayback&, const protocol::AudioDatagram&)> play_microphone_packet;
    // Window helpers of the desktop; empty where the desktop has none.
    std::function<std::optional<FrontWindow>()> front_window;
    std::function<bool(const DisplayRect&)> move_task_switcher;
    SessionHandlers handlers;
    SessionTimes times;
    // Where the session's limits on what a client asks read the time.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // What the handshake and the sound handlers start; each empty where this host has none.
    // The adapter whose addresses wake this PC (the token is the handshake's to add).
    std::function<std::optional<protocol::WakeInfo>()> wake_adapter_info;
    // Starts the session's "corvane-cursor" thread and lets it run detached.
    std::function<void(CursorSession)> spawn_cursor_thread;
    // Starts the session's "corvane-clipboard" thread and lets it run detached.
    std::function<void(ClipboardSession, std::shared_ptr<GuardedClipboardEcho>)> spawn_clipboard_thread;
    // Starts "sound-capture" (device name part, bitrate, where its datagrams go).
    std::function<SoundCapture(std::optional<std::string>, std::uint32_t, DatagramSender)> start_sound_capture;
    // Gives the keyboard to the front window of the display looked at (the window rules').
    std::function<void(const DisplayRect& looked_at)> keyboard_follows_front_window;
};

// The process's: its displays and input, its privacy covers, idle limit and lock, its keep-awake
// count, its controller slots and the session functions of the same names.
SessionServices default_session_services();

class PrivacyCovers;
class SessionLock;

// The covers, the idle limit and the lock of the desktop: the process's are `privacy_covers()`
// and `session_lock()`.
std::shared_ptr<SessionPrivacy> desktop_privacy(PrivacyCovers& covers, SessionLock& lock);

}  // namespace corvane::host
