#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "session/core/controller_slots.hpp"
#include "session/core/frame_check.hpp"
#include "corvane/audio/audio_receiver.hpp"
#include "corvane/audio/audio_sender.hpp"
#include "corvane/audio/opus_encoder.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/repeat_limit.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/client/client_session.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/protocol/clock_samples.hpp"
#include "corvane/protocol/pen_recovery.hpp"
#include "session/session_clock.hpp"
#include "session/session_link.hpp"

namespace corvane::client {

inline constexpr std::string_view kLogTarget = "jexclient";

// The session's own waits; tests shorten them or move a clock of their own.
struct SessionTimes {
    // The first pings come quickly, so that the window has a round trip and the host's clock
    // offset soon after the start; later ones only follow drift.
    Clock::duration quick_ping_interval = std::chrono::milliseconds(250);
    std::uint32_t quick_pings = 5;
    Clock::duration ping_interval = std::chrono::seconds(2);
    // Between the bye and the close: time for the bye to leave.
    Clock::duration close_delay = std::chrono::milliseconds(100);
    Clock::duration keyframe_request_interval = std::chrono::milliseconds(500);
    // Lines about what the host sent wrong: a few of a kind in each window, the rest counted.
    std::size_t host_line_burst = 5;
    Clock::duration host_line_window = std::chrono::seconds(10);
    // The controller task's look while controllers go to the host, and while none do.
    Clock::duration controller_tick = std::chrono::milliseconds(15);
    Clock::duration controller_idle = std::chrono::milliseconds(250);
    ControllerTimes controller{};
};

// Behind the state lock.
struct SessionState {
    protocol::PenHistory pen_history{};
    protocol::ClockSamples clock_samples{};
    protocol::Viewport viewport{};  // the last one sent
    ControllerSlots controllers{};
    FrameCheck frames{};
    std::optional<std::uint16_t> last_cursor_sequence{};
    // The one counter of every input datagram this client sends; wraps.
    std::uint16_t input_sequence = 0;
    bool host_offers_controllers = false;
};

struct Microphone {
    audio::OpusEncoder encoder;
    audio::AudioSender frames{1};
};

// Behind the sound lock.
struct SoundState {
    std::optional<audio::AudioReceiver> playback{};
    std::optional<Microphone> microphone{};
    std::uint16_t microphone_sequence = 0;
    bool sound_on = false;
};

struct ClientSession::Internals {
    asio::any_io_executor runtime;
    std::shared_ptr<SessionLink> link;
    std::shared_ptr<SessionClock> clock;
    SessionTimes times;
    Clock::time_point started;
    Sender<link::Bytes> control_queue;
    // Wakes the controller task when slots or the host's offer change, so that a new state's
    // repeats do not wait for its idle look.
    WatchSender<std::uint64_t> controllers_changed;
    // Wakes the task that sends a keyframe request deferred to the end of the request interval.
    WatchSender<std::uint64_t> keyframe_deferred;

    std::mutex state_mutex{};
    SessionState state{};
    std::mutex sound_mutex{};
    SoundState sound{};
    // Made at the first line about what the host sent wrong.
    std::mutex host_lines_mutex{};
    std::optional<RepeatLimit> host_lines{};

    // The time since the session started, 0 for a clock that went back.
    Clock::duration since_start() const;
    // The input sequence number for the next datagram; the state lock is held.
    std::uint16_t next_input_sequence() { return state.input_sequence++; }
    void wake_controllers();
};

// One packet of the host's sound, for the playback queue while sound is on.
void receive_host_sound(ClientSession::Internals& inside, std::uint16_t sequence, unsigned channels,
                        std::span<const std::uint8_t> packet);

struct SessionEnvironment {
    std::shared_ptr<SessionClock> clock = system_session_clock();
    SessionTimes times{};
};

// start_session over any link, with the given clock and times.
std::optional<StartedSession> start_session_on(const asio::any_io_executor& runtime, std::shared_ptr<SessionLink> link,
                                               ConnectOptions options, SessionEnvironment environment = {});

}  // namespace corvane::client
