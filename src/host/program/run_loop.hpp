#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_state.hpp"
#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/host/saved_devices.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/link/host_event.hpp"
#include "program/host_link_port.hpp"
#include "program/host_privacy.hpp"
#include "program/session_starter.hpp"
#include "session/host_options.hpp"

// The host's run loop: it waits on Ctrl+C (and SIGTERM), the --exit-after time, a tick every
// two seconds, the control pipe's requests and the link host's events, one at a time, and
// keeps the paired devices in step between paired.json, the link host and the control pipe;
// asks the console about pairings; and hands each new link session over, one current session
// at a time. Then the shut-down: goodbye to the current session, the privacy lock, the link
// host's end and a pause for its last words.
namespace corvane::host {

struct RunLoopTimes {
    Clock::duration tick = std::chrono::seconds(2);
    Clock::duration shutdown_pause = std::chrono::milliseconds(400);
    // At the end, how long the current session may take to deliver its `bye` and close itself
    // before the link host closes every connection (which would drop a `bye` not yet sent).
    Clock::duration goodbye = std::chrono::seconds(1);
    // From the end's start, how long the desktop's server has to answer what the end asks of it
    // (the session's held keys let go, its capture stopped) before its connections are cut: a
    // server that hangs must not hold the host's end. Past the goodbye, so that a session closed
    // by the link host's end still lets go of its keys.
    Clock::duration desktop_patience = std::chrono::milliseconds(1500);
    // How often the devices held only in memory, whose write failed, are written again (at a
    // tick), until a write keeps them: a folder that comes back writable keeps them for the next
    // start, and a failing disk is not asked every tick.
    Clock::duration save_retry = std::chrono::seconds(30);
};

// Writes console text (the host's start lines and its pairing conversation) whole.
using ConsoleWrite = std::function<void(std::string_view text)>;
// Reads one line of the console's input, without its line end; none at its end or on a failure.
using ConsoleRead = std::function<std::optional<std::string>()>;

// Standard output, each text written and flushed under one lock.
ConsoleWrite standard_output();
// A line of standard input.
ConsoleRead standard_input();

// What the start-up built for the loop.
struct RunState {
    StateDir state;
    std::shared_ptr<const HostOptions> options;
    std::shared_ptr<HostLinkPort> link;
    Receiver<link::HostEvent> events;
    std::shared_ptr<SessionSlot> session_slot;
    std::shared_ptr<ControlState> control;
    Receiver<RunLoopRequest> requests;
    bool ask_in_console = false;
    bool dry_run = false;
    std::optional<Clock::duration> exit_after{};
    std::optional<FileStamp> paired_modified{};
    std::vector<SavedDevice> paired{};
};

struct RunLoopPorts {
    SessionStarter start_session;
    HostPrivacy privacy;
    ConsoleWrite write = standard_output();
    ConsoleRead read_line = standard_input();
    // Ctrl+C and SIGTERM end the loop; tests that raise no signal may leave them alone.
    bool listen_for_signals = true;
    RunLoopTimes times{};
    // Cuts the process's connections to the desktop's server at the time given; none in tests
    // that keep their own.
    std::function<void(Clock::time_point deadline)> cut_desktop_connections_at;
};

// Runs the loop until Ctrl+C or SIGTERM, the --exit-after time, Quit, Restart (which also sets
// the restart request) or the end of the link host's events.
asio::awaitable<void> run_host_loop(RunState& run, const RunLoopPorts& ports);

// The shut-down after the loop, on the calling thread: gives the desktop's server until
// `desktop_patience` from now, takes the current session out of the
// slot and tells it "the host is shutting down", settles the privacy lock, lets the session
// deliver its goodbye and close (within `goodbye`), shuts the link host down and waits the pause
// for its last words.
void shut_down_host(RunState& run, const RunLoopPorts& ports);

// The console's answer to one pairing request, on a thread of its own (it may wait on the
// console for as long as nobody answers, which must not hold the host's end): "y" or "yes" in any
// case, blanks around it allowed, approves; any other line denies and prints "Not paired."; no
// line at all answers nothing. The request then leaves the control pipe's state.
void start_pairing_answer(std::string device_id, std::shared_ptr<HostLinkPort> link,
                          std::shared_ptr<ControlState> control, ConsoleRead read_line, ConsoleWrite write);

// The id as the log names a request that ended: its first 16 bytes, or all of it when it is no
// longer or the 16th byte ends inside a character.
std::string_view request_log_id(std::string_view device_id);

}  // namespace corvane::host
