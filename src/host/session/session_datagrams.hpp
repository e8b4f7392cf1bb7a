#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "corvane/base/asio.hpp"
#include "corvane/base/timer.hpp"
#include "session/host_session.hpp"
#include "session/running_stream.hpp"

// The client's datagrams (microphone, pointer, wheel, scroll, zoom, pen, controllers) as the
// control loop handles them, the pointer bookkeeping of a display switch, and the small ticks
// that keep pads and the pen alive.
namespace corvane::host {

// One datagram, handled in place (nothing here blocks); anything malformed is dropped silently.
void handle_datagram(HostSession& session, std::span<const std::uint8_t> bytes);

// A pointer move at `now`: the session's last move, and the open switch timing's moves and
// longest gap.
void note_pointer_move(HostSession& session, Clock::time_point now);

// The one-line report of an open switch timing at `now`.
std::string switch_timing_text(DisplaySwitchTiming timing, Clock::time_point now);

// Every 250 ms: pads not heard from for too long are released.
asio::awaitable<void> gamepad_tick_task(std::shared_ptr<HostSession> session);
// Every 100 ms: the pen's last state is injected again.
asio::awaitable<void> pen_tick_task(std::shared_ptr<HostSession> session);

// Hands a running stream's encoder a new bit rate; an encoder that is gone is not reported.
void send_encoder_bitrate(StreamEncoder& encoder, std::uint32_t bits_per_second);

}  // namespace corvane::host
