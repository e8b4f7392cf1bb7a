#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "corvane/base/timer.hpp"
#include "corvane/platform/cursor.hpp"
#include "corvane/platform/input_injection.hpp"
#include "corvane/protocol/input_bodies.hpp"
#include "video/capture_stats.hpp"

// The client draws the host's pointer over the video itself. One thread per session,
// "corvane-cursor", tells it where the pointer is, whether it shows, which shape it has and
// whether the captured picture already holds it: every tick it reads the pointer and sends a
// cursor datagram when something changed (and every 60th tick even when nothing did), and on
// every 6th tick it sends a changed shape as a `cursor` message, its picture once per stream.
//
// The thread reaches its session through `CursorSession`, a set of calls the session record
// fills in: `handle_hello` builds one over the session (the stream lock for the view and the
// sequence number, the outgoing control queue, the link session's `send_datagram`, the input
// front-end's pointer) and starts the thread with `spawn_cursor_thread`.
namespace corvane::host {

// What a tick reads of the session under its stream lock.
struct CursorStreamView {
    bool hello_seen = false;
    bool video_paused = false;
    bool new_stream = false;  // taken: the session lowers its flag as it hands it over
    bool first_keyframe_awaited = false;
    bool stream_running = false;
    // The running stream's display, else the chosen display, and its scale.
    platform::ScreenRect display{};
    double scale = 1.0;
    // The capture's `pointer_report` while a stream runs.
    std::optional<PointerReport> pointer{};
};

// The session as the cursor thread reaches it; every call may come from the thread.
struct CursorSession {
    std::function<bool()> ending;
    std::function<CursorStreamView()> take_stream_view;
    // Takes the session's cursor sequence number and counts it up, under the stream lock.
    std::function<std::uint16_t()> next_sequence;
    std::function<void(protocol::CursorShape)> queue_cursor;
    // The link session's: its result is not looked at.
    std::function<void(std::vector<std::uint8_t>)> send_datagram;
    // Under `--input dry-run` the pointer the client moves, which the system never sees.
    bool dry_run = false;
    std::function<platform::ScreenPoint()> pointer_position;
};

// The desktop as the cursor thread reads it.
struct CursorDesktop {
    std::unique_ptr<platform::CursorSource> source;
    std::function<void()> follow_input_desktop;
    // The host follows the input desktop and the desktop showing is not the default one (the
    // sign-in screen hides the pointer, which is there all the same).
    std::function<bool()> on_secure_desktop;
};

struct CursorTimes {
    Clock::duration tick = std::chrono::nanoseconds(16'600'000);
};

// One session's cursor state, a tick at a time; `cursor_thread_main` sleeps between ticks.
class CursorTracker {
public:
    CursorTracker(CursorSession session, CursorDesktop desktop);

    // One tick, after the pause: reads the session and the pointer, queues a shape and sends a
    // datagram as called for.
    void tick(Clock::time_point now);

private:
    struct LastShape {
        platform::CursorHandle handle{};
        std::uint32_t id = 0;  // 0 before the first shape
        bool sent = false;  // sent during the current stream
    };
    struct LastDatagram {
        bool visible = false;
        bool in_picture = false;
        std::uint16_t x = 0;
        std::uint16_t y = 0;

        friend bool operator==(const LastDatagram&, const LastDatagram&) = default;
    };

    void send_shape(const Result<platform::CursorInfo>& info, double scale);
    bool in_picture(const CursorStreamView& view, bool visible, Clock::time_point now);
    void send_position(const LastDatagram& datagram);

    CursorSession session_;
    CursorDesktop desktop_;
    std::map<platform::CursorHandle, std::uint32_t> shape_ids_;  // kept for the thread's life
    std::set<std::uint32_t> pictures_sent_;  // during the current stream
    LastShape last_shape_;
    std::optional<LastDatagram> last_datagram_;  // none: nothing sent since the stream began
    std::optional<platform::ScreenPoint> last_position_;
    std::optional<Clock::time_point> last_move_;
    bool in_picture_logged_ = false;
    std::uint64_t tick_ = 0;
};

// Ticks until the session ends; the body of "corvane-cursor".
void cursor_thread_main(CursorSession session, CursorDesktop desktop, CursorTimes times = {});

// Starts "corvane-cursor".
std::thread spawn_cursor_thread(CursorSession session, CursorDesktop desktop, CursorTimes times = {});

}  // namespace corvane::host
