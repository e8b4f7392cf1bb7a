/*
 * Keeps control messages and datagrams in two lists, each entry stamped with the time since
 * start_, and passes events from push to the taken receiver through an unbounded channel. One
 * mutex guards the lists, both channel ends and the closed and failing marks. After close, push
 * returns false and neither way of sending records anything more.
 */
#include "fake_session_link.hpp"

#include "corvane/protocol/control_codec.hpp"

namespace corvane::client::testing {

namespace {

// As the link: a datagram over this is dropped.
constexpr std::size_t kMaxDatagram = 1100;

}  // namespace

FakeSessionLink::FakeSessionLink(std::shared_ptr<SessionClock> clock, Clock::time_point start)
    : clock_(std::move(clock)), start_(start) {
    auto [tx, rx] = unbounded_channel<link::LinkEvent>();
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
}

std::optional<Receiver<link::LinkEvent>> FakeSessionLink::take_event_receiver() {
    std::lock_guard lock(mutex_);
    // The exchange leaves nullopt behind, so a second call gets no receiver.
    return std::exchange(events_rx_, std::nullopt);
}

asio::awaitable<Status> FakeSessionLink::send_control(link::Bytes message) {
    std::lock_guard lock(mutex_);
    // fail_writes touches control messages alone; datagrams are still recorded while it is on.
    if (closed_at_ || failing_) co_return fail("the control stream was reset");
    controls_.push_back({clock_->now() - start_, std::move(message)});
    co_return Status{};
}

Error FakeSessionLink::end_reason() const {
    std::lock_guard lock(mutex_);
    return Error(closed_at_ ? "closed" : "the control stream ended");
}

void FakeSessionLink::send_datagram(std::span<const std::uint8_t> bytes) {
    // A datagram of 1100 bytes is recorded, one of 1101 vanishes without a sign to the caller.
    if (bytes.size() > kMaxDatagram) return;
    std::lock_guard lock(mutex_);
    if (closed_at_) return;
    datagrams_.push_back({clock_->now() - start_, link::Bytes(bytes.begin(), bytes.end())});
}

void FakeSessionLink::close() {
    std::lock_guard lock(mutex_);
    // A second close keeps the first time and queues no second Ended.
    if (closed_at_) return;
    closed_at_ = clock_->now() - start_;
    // Ended has to be queued before the sender is dropped, because that drop ends the channel.
    // After drop_events there is no sender left, and the close goes by without an event.
    if (events_tx_) events_tx_->try_send(link::LinkEvent{link::LinkEvent::Ended{"closed"}});
    events_tx_.reset();
}

bool FakeSessionLink::push(link::LinkEvent event) {
    std::lock_guard lock(mutex_);
    return events_tx_ && events_tx_->try_send(std::move(event));
}

void FakeSessionLink::drop_events() {
    std::lock_guard lock(mutex_);
    events_tx_.reset();
}

void FakeSessionLink::fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    failing_ = fail;
}

std::vector<FakeSessionLink::Sent> FakeSessionLink::controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

std::vector<protocol::ControlMessage> FakeSessionLink::messages() const {
    std::vector<protocol::ControlMessage> out;
    // controls() takes the lock and returns a copy. Holding mutex_ here as well would deadlock, as
    // it is not recursive.
    for (const Sent& sent : controls()) out.push_back(protocol::decode_control(std::span(sent.bytes)).value());
    return out;
}

std::vector<FakeSessionLink::Sent> FakeSessionLink::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

std::optional<Clock::duration> FakeSessionLink::closed_at() const {
    std::lock_guard lock(mutex_);
    return closed_at_;
}

}  // namespace corvane::client::testing
