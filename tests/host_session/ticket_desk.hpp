#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/thread_name.hpp"
#include "session/host_session.hpp"
#include "video/stream_switch.hpp"

// A stand-in pipeline thread that answers a session's stream switch as the real one does: it
// takes the newest ticket with its merged bits, "builds" a stream on a rebuild (a description of
// the next generation) and finishes the ticket, recording what it was asked.
namespace corvane::host::testing {

class TicketDesk {
public:
    explicit TicketDesk(std::shared_ptr<HostSession> session) : session_(std::move(session)) {
        thread_ = start_thread("test-pipeline", [this] { serve(); });
    }
    ~TicketDesk() {
        session_->stream_switch.close_switch();
        thread_.join();
    }
    TicketDesk(const TicketDesk&) = delete;
    TicketDesk& operator=(const TicketDesk&) = delete;

    // Rebuilds fail from now on (or succeed again).
    std::atomic<bool> builds_fail{false};
    // The size of the streams built.
    std::atomic<std::int64_t> width{1280};
    std::atomic<std::int64_t> height{720};

    // "ticket N rebuild|keep stream|- displays|-" for each request taken.
    std::vector<std::string> taken() const {
        const std::lock_guard lock(mutex_);
        return taken_;
    }
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(taken_, {});
    }

private:
    void serve() {
        StreamSwitch& mailbox = session_->stream_switch;
        for (;;) {
            const SwitchRequest request = mailbox.wait_switch_request();
            const auto* ticket = std::get_if<SwitchTicket>(&request);
            if (ticket == nullptr) return;
            {
                const std::lock_guard lock(mutex_);
                taken_.push_back(fmt::format("ticket {} {} {} {}", ticket->ticket, ticket->rebuild ? "rebuild" : "keep",
                                             ticket->send_stream ? "stream" : "-",
                                             ticket->send_displays ? "displays" : "-"));
            }
            SwitchOutcome outcome = SwitchOutcome::NoRebuild;
            if (ticket->rebuild) outcome = build() ? SwitchOutcome::Succeeded : SwitchOutcome::Failed;
            mailbox.finish_switch(ticket->ticket, outcome);
        }
    }

    bool build() {
        if (builds_fail.load()) return false;
        const std::lock_guard lock(session_->mutex);
        SessionState& state = session_->state;
        state.generation += 1;
        state.stream_generation = state.generation;
        protocol::StreamDescription description;
        description.codec = "hevc";
        description.width = width.load();
        description.height = height.load();
        description.fps = 60;
        description.bitrate = state.bitrate.current;
        description.source = "test-pattern";
        description.generation = static_cast<std::int64_t>(state.generation);
        description.region = state.region;
        description.hdr = state.hdr_asked;
        state.stream_description = description;
        return true;
    }

    std::shared_ptr<HostSession> session_;
    mutable std::mutex mutex_;
    std::vector<std::string> taken_;
    std::thread thread_;
};

}  // namespace corvane::host::testing
