/*
 * Carries control messages from their callers to the link. A caller's message is encoded and its
 * bytes put on the session's queue, and one writer task takes them off in order, waiting for each
 * send before it takes the next. The clock task puts pings on the same queue; the host's pongs
 * become the samples that the round trip and clock offset getters read under the state mutex.
 * Ending the session queues a goodbye first and closes the link only after a delay.
 */
#include <algorithm>
#include <limits>

#include "session/core/clock_estimate.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/task.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/session_internals.hpp"
#include "session/client_tasks.hpp"

namespace corvane::client {
namespace {

constexpr std::string_view kByeReason = "the client closed the session";

// The shared pointers are taken by value, so the link and the clock stay alive through the sleep
// even if the session object goes first.
asio::awaitable<void> close_later(std::shared_ptr<SessionLink> link, std::shared_ptr<SessionClock> clock,
                                  Clock::duration delay) {
    co_await clock->sleep_for(delay);
    link->close();
}

}  // namespace

// True tells only that the message was within the size limit, not that it was sent.
bool ClientSession::queue_control(const protocol::ControlMessage& message) {
    std::string envelope = protocol::encode_control(message);
    // Refused here, where the caller still can tell, rather than by the writer, which would
    // have to end the session.
    if (envelope.size() > kMaxControlMessageBytes) {
        log::warn(kLogTarget, "a {} message of {} bytes is over the {} bytes of a control message: not sent",
                  protocol::control_kind_name(protocol::control_kind(message)), envelope.size(),
                  kMaxControlMessageBytes);
        return false;
    }
    queue_encoded(std::move(envelope));
    return true;
}

// The size is not checked here: an envelope over the limit gets as far as write_control, which
// then ends the session.
void ClientSession::queue_encoded_control(std::string envelope) { queue_encoded(std::move(envelope)); }

bool ClientSession::queue_encoded(std::string envelope) {
    // Fails only when the writer has ended: the message then goes nowhere, as every later one.
    return internals_->control_queue.try_send(link::Bytes(envelope.begin(), envelope.end()));
}

// The goodbye waits its turn behind messages already queued, so the link stays open for
// close_delay to let the writer get to it.
void ClientSession::end_session() {
    queue_control(protocol::Bye{std::string(kByeReason)});
    Internals& inside = *internals_;
    spawn(inside.runtime, close_later(inside.link, inside.clock, inside.times.close_delay), "session close");
}

std::optional<double> ClientSession::min_round_trip() const {
    std::lock_guard lock(internals_->state_mutex);
    return min_round_trip_ms(internals_->state.clock_samples);
}

std::optional<double> ClientSession::clock_offset(std::uint64_t host_time_us) const {
    // Read before the lock is taken, so that a wait for the mutex does not add to the age.
    const std::uint64_t now = internals_->clock->unix_time_micros();
    std::lock_guard lock(internals_->state_mutex);
    return host_moment_age_ms(internals_->state.clock_samples, now, host_time_us);
}

ArrivalCounters ClientSession::take_arrival_counters() {
    std::lock_guard lock(internals_->state_mutex);
    return internals_->state.frames.take_counters();
}

asio::awaitable<void> write_control(Receiver<link::Bytes> queue, std::shared_ptr<SessionLink> link) {
    for (;;) {
        std::optional<link::Bytes> message = co_await queue.recv();
        if (!message) co_return;
        // The host would stop reading the control stream at such a length, and a writer that
        // just stopped would leave the session looking alive with keys held down at the host.
        if (message->size() > kMaxControlMessageBytes) {
            log::error(kLogTarget,
                       "control writer: a control message is at most {} bytes, this one has {}: ending the session",
                       kMaxControlMessageBytes, message->size());
            link->close();
            co_return;
        }
        const Status written = co_await link->send_control(std::move(*message));
        if (!written) {
            log::debug(kLogTarget, "control writer: stopped: {}", link->end_reason());
            co_return;
        }
    }
}

// The loop has no end of its own: the task runs, and holds the session alive, until it is aborted.
asio::awaitable<void> run_clock(std::shared_ptr<ClientSession> session) {
    ClientSession::Internals& inside = session->internals();
    std::uint32_t counter = 0;
    for (;;) {
        const protocol::ClockPing ping{
            .id = counter,
            .client_time = static_cast<std::int64_t>(
                std::min<std::uint64_t>(inside.clock->unix_time_micros(), std::numeric_limits<std::int64_t>::max())),
        };
        session->queue_control(ping);
        ++counter;
        // The counter has already moved on here. With quick_pings at 5, pings 0 to 3 are followed
        // by the short wait and ping 4 by the long one, so five pings go out close together.
        const Clock::duration wait =
            counter < inside.times.quick_pings ? inside.times.quick_ping_interval : inside.times.ping_interval;
        co_await inside.clock->sleep_for(wait);
    }
}

}  // namespace corvane::client
