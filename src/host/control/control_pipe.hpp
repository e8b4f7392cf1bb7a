#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "control/control_command.hpp"
#include "control/control_reply.hpp"
#include "control/control_rights.hpp"
#include "control/control_state.hpp"
#include "control/pairing_tray.hpp"
#include "corvane/base/asio.hpp"
#include "corvane/base/error.hpp"
#include "corvane/host/control_client.hpp"
#include "corvane/platform/local_pipe.hpp"

// The host's control pipe: one `Command` line in, one `Reply` line out, per connection.
namespace corvane::host {

// Where the pipe of that name is reached: the service's for the whole computer, any other as
// its user's own.
platform::PipeAddress control_pipe_address(std::string_view name);

// The largest request: one line, its line feed included.
inline constexpr std::size_t kMaxRequestBytes = 2048;
// Connections served at once.
inline constexpr std::size_t kMaxServedConnections = 7;
// Connections of one caller account served at once, so that other accounts keep places of their
// own; that account's further connections wait their turn, this many at most, and the ones
// beyond are closed as they come. The accounts that are no administrator's share what is left
// when one administrator's are kept free, so an administrator never waits behind other users.
inline constexpr std::size_t kMostServedPerCaller = 3;
inline constexpr std::size_t kMostWaitingPerCaller = 8;
inline constexpr std::size_t kMostServedForUsers = kMaxServedConnections - kMostServedPerCaller;
// Clients that connected and wait to be taken by the server: the pipe is drained at once (a caller
// over its share is closed as soon as it is taken), so these many waiting leave room for every
// caller of a busy machine; only beyond them is the pipe busy.
inline constexpr std::size_t kMostWaitingToBeTaken = 4096;

struct ControlPipeTimes {
    // Every connection ends this long after it is taken, answered or not.
    std::chrono::milliseconds connection_deadline{3000};
    // A connection whose request line has not come this long after it was taken is closed: our
    // own callers write theirs at once.
    std::chrono::milliseconds request_deadline{1000};
    // The wait before taking clients again after a failure or while every slot is busy.
    std::chrono::milliseconds accept_retry{100};
    // How often the host marks beside its pipe that it could answer (see start_control_pipe).
    std::chrono::milliseconds serving_mark{1000};
};

struct ControlPipeOptions {
    ControlPipeTimes times{};
    PairingTray* pairing_tray = &host::pairing_tray();
};

// Makes the pipe and starts the task that takes its clients; that task ends with the runtime
// behind `executor`. Fails with "the control pipe {} could not be made" over the reason (among
// others: another process serves that name). Beside it a task marks, every `serving_mark`, the
// moment the host last could answer (platform::pipe_last_served): whoever it leaves unanswered
// says since when from that one mark.
Status start_control_pipe(const asio::any_io_executor& executor, std::shared_ptr<ControlState> state,
                          std::string_view name, ControlPipeOptions options = {});

}  // namespace corvane::host
