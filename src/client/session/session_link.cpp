/*
 * Adapts a LinkSession to the interface the client session uses by passing each call on unchanged,
 * and keeps the link alive through its shared pointer.
 */
#include "session/session_link.hpp"

namespace corvane::client {
namespace {

class LinkSessionPort final : public SessionLink {
public:
    explicit LinkSessionPort(std::shared_ptr<link::LinkSession> session) : session_(std::move(session)) {}

    std::optional<Receiver<link::LinkEvent>> take_event_receiver() override { return session_->take_event_receiver(); }
    asio::awaitable<Status> send_control(link::Bytes message) override {
        // The message sits in this coroutine's frame until it is moved on. The frame does not hold
        // the port, which must outlive the wait.
        co_return co_await session_->send_control(std::move(message));
    }
    Error end_reason() const override { return session_->session_end_reason(); }
    void send_datagram(std::span<const std::uint8_t> bytes) override { session_->send_datagram(bytes); }
    void close() override { session_->close_session(); }

private:
    const std::shared_ptr<link::LinkSession> session_;
};

}  // namespace

std::shared_ptr<SessionLink> session_link_of(std::shared_ptr<link::LinkSession> session) {
    return std::make_shared<LinkSessionPort>(std::move(session));
}

}  // namespace corvane::client
