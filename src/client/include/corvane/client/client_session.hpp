#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/client/arrival_counters.hpp"
#include "corvane/client/client_event.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/protocol/control_message.hpp"
#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/input_bodies.hpp"

// The client's side of one session with a host, without a window: the hello, the control
// messages and input datagrams the window sends, the clock samples, the check of the host's
// frame numbers, the host's sound and this device's microphone. Every operation may be called
// from any thread and reports nothing: what cannot be sent is dropped (and logged where the
// window would want to know).
namespace corvane::client {

// What the window hands over to start a session.
struct ConnectOptions {
    // This device's name for the host.
    std::string device_name{};
    // This device's platform word; not sent when absent.
    std::optional<std::string> platform{};
    // The window's picture area, sent in the hello and kept as the last viewport sent.
    protocol::Viewport viewport{};
    // The feature words this client offers; none sends no "features".
    std::vector<std::string> features{};
};

// The largest control message either end takes, its 4-byte length not counted.
inline constexpr std::size_t kMaxControlMessageBytes = 1'048'576;

// The four flags of a pen state.
struct PenFlags {
    bool in_range = false;
    bool contact = false;
    bool eraser = false;
    bool barrel = false;
};

// The state of one session, shared by the window and the session's four tasks (the control
// writer, the clock, the controllers and the receive loop); it lives until the last of them
// lets go. Its state sits behind two locks, one for the session and one for sound, each held
// for a few field updates, never across a wait and never both at once.
class ClientSession {
public:
    // The session's inside, for its tasks; made by start_session.
    struct Internals;

    explicit ClientSession(std::unique_ptr<Internals> internals);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Control messages reach the host in the order they were queued, hello first. A message
    // whose envelope is over kMaxControlMessageBytes is refused and logged: the result is false
    // then, and true when it was queued (or dropped because the writer has ended).
    bool queue_control(const protocol::ControlMessage& message);
    // An envelope the caller encoded itself. One over kMaxControlMessageBytes ends the session
    // when the writer meets it, so the host releases whatever this client held down.
    void queue_encoded_control(std::string envelope);

    // Says bye, and closes the link with code 0 and "closed" 100 ms later, whatever the window
    // does with its handle meanwhile. Returns at once.
    void end_session();

    // The shortest round trip of the recent pings, in milliseconds; nothing before a pong.
    std::optional<double> min_round_trip() const;
    // How long ago (milliseconds) a moment of the host's clock was, such as a frame's capture
    // time in microseconds since 1970; nothing before a pong.
    std::optional<double> clock_offset(std::uint64_t host_time_us) const;
    // The video bytes and frame-number gaps since the last call.
    ArrivalCounters take_arrival_counters();

    // Drops frames until the next keyframe and asks the host for one, at most once per 500 ms:
    // an ask within 500 ms of the last request is sent when they are over, unless a keyframe
    // came first.
    void ask_for_keyframe();

    // The picture the host should send: a bitrate in bit/s, a scale of the native size.
    void set_quality(std::optional<std::int64_t> bitrate, std::optional<double> scale);
    // Tells the host the window's picture area when it differs from the last one sent.
    void set_viewport(const protocol::Viewport& viewport);
    // Sends pointer motion or position, scroll, a gesture, wheel or raw motion at once; the
    // other bodies have their own calls and are ignored here.
    void send_input_datagram(const protocol::InputDatagram::Body& body);
    // A pen sample, with the samples sent just before it: x and y as fractions of the picture,
    // pressure 0 to 1, the tilts and the twist in degrees.
    void send_pen_sample(double x, double y, float pressure, float tilt_x, float tilt_y, float twist);
    // A change of the pen's flags, with the same numbers as a sample.
    void send_pen_state(double x, double y, float pressure, float tilt_x, float tilt_y, float twist, PenFlags flags);
    // A controller plugged into or pulled from a slot 0 to 3.
    void set_gamepad_connected(std::uint8_t slot, bool connected, std::optional<std::string> name);
    // A controller's state: sent at once when it changed, then repeated by the controller task.
    void send_gamepad_state(std::uint8_t slot, const protocol::GamepadReport& state);

    // Whether the host's sound is wanted; off forgets what was queued.
    void set_sound(bool on);
    // Fills an interleaved stereo buffer (the speaker's) from the host's sound, silence where
    // there is none; gives the number of values that came from the sound.
    std::size_t fill_playback(std::span<std::int16_t> output);
    // Whether this device's microphone goes to the host.
    void set_microphone(bool on);
    // Mono 48 kHz samples recorded by the microphone, sent in 20 ms Opus packets.
    void send_microphone(std::span<const std::int16_t> samples);

    Internals& internals() { return *internals_; }

private:
    bool queue_encoded(std::string envelope);

    const std::unique_ptr<Internals> internals_;
};

struct StartedSession {
    std::shared_ptr<ClientSession> session;
    // The session's events for the window; it ends after the last one.
    Receiver<ClientEvent> events;
};

// Starts the client's side of a session on `runtime` (the window's link runtime): queues the
// hello, then starts the writer, clock, controller and receive tasks. Nothing when the link's
// events were already taken (a session started before on the same link).
std::optional<StartedSession> start_session(const asio::any_io_executor& runtime,
                                            std::shared_ptr<link::LinkSession> link, ConnectOptions options);

}  // namespace corvane::client
