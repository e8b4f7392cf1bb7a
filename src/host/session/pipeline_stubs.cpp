#include <variant>

#include "session/host_session.hpp"
#include "session/stream_pipeline.hpp"

// The pipeline without a stream build: it answers every ticket, and every rebuild fails.
namespace corvane::host {

void pipeline_thread_main(std::shared_ptr<HostSession> session) {
    StreamSwitch& mailbox = session->stream_switch;
    for (;;) {
        const SwitchRequest request = mailbox.wait_switch_request();
        const auto* ticket = std::get_if<SwitchTicket>(&request);
        if (ticket == nullptr) return;
        mailbox.finish_switch(ticket->ticket, ticket->rebuild ? SwitchOutcome::Failed : SwitchOutcome::NoRebuild);
    }
}

void switch_display(HostSession&, std::uint32_t, bool, std::string_view) {}
void send_display_list(HostSession&, bool) {}
void drop_window_sized_display(HostSession&, bool) {}
void send_stream_update(HostSession&) {}

}  // namespace corvane::host
