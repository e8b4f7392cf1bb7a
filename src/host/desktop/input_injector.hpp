#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/platform/input_injection.hpp"
#include "corvane/protocol/input_bodies.hpp"
#include "desktop/injector_thread.hpp"
#include "desktop/input_desktop.hpp"
#include "desktop/input_display.hpp"
#include "desktop/input_mode.hpp"
#include "desktop/input_times.hpp"
#include "desktop/key_records.hpp"
#include "desktop/pen_tracker.hpp"
#include "desktop/secure_attention.hpp"

// A session's input front-end: the bookkeeping behind the client's keys, buttons, pointer,
// wheel, gestures, text and pen, and the mode filter every handler asks.
namespace corvane::host {

// What every injector of the process shares: the injector thread with the system's input, the
// SendSAS entry, whether the process runs as the system's account, the clock, and the move to
// the desktop showing for the threads that read the pointer or inject the pen themselves.
struct InputServices {
    std::shared_ptr<InjectorThread> thread;
    std::shared_ptr<SendSasLookup> send_sas;
    bool local_system = false;
    InputClock now = steady_input_clock();
    InputTimes times{};
    FollowDesktop follow_desktop = follow_input_desktop;
};

// The process's own services, made on first use: its one injector thread on the system's input.
InputServices process_input_services();

// The push of the pointer against a display edge.
struct PointerPush {
    std::int8_t dx = 0;  // -1, 0 or +1; at most one of dx and dy is not 0
    std::int8_t dy = 0;
    std::optional<Clock::time_point> started{};
    std::optional<Clock::time_point> last{};
    double total = 0;  // client points

    friend bool operator==(const PointerPush&, const PointerPush&) = default;
};

// Everything behind the injector's lock.
struct InjectorState {
    std::vector<InputDisplay> displays{};  // the layout the pointer crosses; empty: it never crosses
    Clock::time_point summary_at{};
    std::uint32_t moves_since_summary = 0;
    DisplayRect display{};  // the display the pointer stays on
    double display_scale = 1.0;
    double x = 0;  // the tracked pointer, desktop pixels, always on `display`
    double y = 0;
    PointerPush pointer_push{};
    std::optional<Clock::time_point> switched_at{};  // when the pointer last took the stream along
    bool switch_pending = false;  // crossed; the new stream has not started yet
    HeldKeys held_keys{};
    std::set<protocol::MouseButton> held_buttons{};
    bool swap_ctrl_win = true;
    std::optional<KeyRecord> swallowed_key{};  // the Delete whose release must not follow a sent Ctrl+Alt+Del
    double scroll_rest_x = 0;  // unsent fractions of wheel units
    double scroll_rest_y = 0;
    double zoom_rest = 0;
    double swipe_total = 0;
    bool swipe_fired = false;
};

class InputInjector {
public:
    InputInjector(InputServices services, InputMode mode, double scroll_speed, InjectorState state)
        : services(std::move(services)), mode(mode), scroll_speed(scroll_speed), state(std::move(state)) {}

    const InputServices services;
    const InputMode mode;
    const double scroll_speed;  // wheel units per client scroll unit

    // Taken before `mutex` where both are needed, never after it.
    std::mutex pen_mutex;
    std::optional<PenTracker> pen;

    // Held only around bookkeeping, never while waiting for the injector thread or the system.
    std::mutex mutex;
    InjectorState state;
};

// An injector for a session that starts on `first`: the tracked pointer is the display's centre,
// and becomes the real one when that lies on the display, once the injector thread has read it
// (unless the pointer was moved before). Makes no call to the system on the calling thread.
std::shared_ptr<InputInjector> new_input_injector(InputServices services, InputMode mode, const InputDisplay& first,
                                                  double scroll_speed);

// Hands one batch to the injector thread and returns at once.
void submit_inputs(InputInjector& injector, std::vector<platform::InputRecord> inputs);
// The same, then waits until the batch was handed to the system, at most the reply wait.
void submit_inputs_and_wait(InputInjector& injector, std::vector<platform::InputRecord> inputs);
// An absolute pointer move by the injector thread.
void submit_place(InputInjector& injector, const DisplayRect& display, std::int32_t x, std::int32_t y);
// The real pointer position from the injector thread, waiting at most the reply wait.
std::optional<platform::ScreenPoint> query_pointer_position(InputInjector& injector);

// Replaces the layout with the session's displays, in the order given.
void set_input_displays(InputInjector& injector, std::span<const InputDisplay> displays);

// The pointer's position: the real one, else (in the dry-run mode or when it cannot be read) the
// tracked one rounded.
platform::ScreenPoint pointer_position(InputInjector& injector);

// A new stream has started: a crossing that waited for it counts from now.
void restart_pointer_tracking(InputInjector& injector);

// The mode filter. Discrete input (keys, buttons, wheel, scroll, text, pen states, gesture
// begins and ends) is logged with `description` in the modes that inject nothing.
bool should_inject(const InputInjector& injector, bool discrete, std::string_view description);

// Counts one pointer move (or batch of pen samples) and logs a summary at most once per summary
// interval. Called with the injector's lock held.
void note_pointer_moves(InputInjector& injector, bool injected);

// Clamps a point to the rectangle: x in [left, max(right - 1, left)], y likewise.
double clamp_x(const DisplayRect& rect, double x);
double clamp_y(const DisplayRect& rect, double y);

}  // namespace corvane::host
