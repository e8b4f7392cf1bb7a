#include "program/session_starter.hpp"

#include "corvane/base/log.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/protocol/control_codec.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kTarget = "corvane::session";

// The reason every stand-in session ends with.
constexpr std::string_view kNoSessionsYet = "this host serves no sessions yet";

// The client's side gets the `bye` before the connection's close; the window closes 100 ms
// after its own `bye` for the same reason.
constexpr auto kByeHead = std::chrono::milliseconds(100);

class StandInSession final : public ControlSession, public std::enable_shared_from_this<StandInSession> {
public:
    StandInSession(Runtime& runtime, std::shared_ptr<link::LinkSession> link)
        : runtime_(runtime), link_(std::move(link)), client_(link_->peer_info().second) {}

    SessionInfo session_info() override { return SessionInfo{.client_name = client_, .path = "relay"}; }
    std::string status_line() override { return client_ + ": no stream"; }
    void send_bye_and_close(std::string_view reason) override {
        runtime_.spawn(say_bye(shared_from_this(), std::string(reason)), "session bye");
    }

    // Waits for the link's end, then leaves the run's slot.
    static asio::awaitable<void> serve(std::shared_ptr<StandInSession> self, Receiver<link::LinkEvent> events,
                                       std::shared_ptr<SessionSlot> slot, std::shared_ptr<SessionSlot> own) {
        for (;;) {
            auto event = co_await events.recv();
            if (!event || std::holds_alternative<link::LinkEvent::Ended>(event->value)) break;
        }
        log::info(kTarget, "session: {} ended", self->client_);
        leave_session_slot(*slot, *own);
    }

private:
    static asio::awaitable<void> say_bye(std::shared_ptr<StandInSession> self, std::string reason) {
        protocol::Bye bye;
        bye.reason = std::move(reason);
        const protocol::ControlMessage message = std::move(bye);
        const auto text = protocol::encode_control(message);
        link::Bytes bytes(text.begin(), text.end());
        const auto sent = co_await self->link_->send_control(std::move(bytes));
        (void)sent;
        co_await sleep_for(kByeHead);
        self->link_->close_session();
    }

    Runtime& runtime_;
    std::shared_ptr<link::LinkSession> link_;
    std::string client_;
};

}  // namespace

SessionStarter stand_in_session_starter(Runtime& runtime) {
    return [&runtime](SessionStart start) -> std::shared_ptr<ControlSession> {
        auto events = start.link->take_event_receiver();
        if (!events) return nullptr;
        auto session = std::make_shared<StandInSession>(runtime, start.link);
        log::info(kTarget, "session: {} connected; {}", start.link->peer_info().second, kNoSessionsYet);
        runtime.spawn(StandInSession::serve(session, std::move(*events), start.session_slot, start.own), "session");
        session->send_bye_and_close(kNoSessionsYet);
        return session;
    };
}

}  // namespace corvane::host
