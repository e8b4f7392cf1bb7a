#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/control_pipe.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/host/control_command.hpp"
#include "corvane/host/control_reply.hpp"

// A host of the test's own on a control pipe: it answers every command with the reply the test
// set last and keeps the commands' tags in order. A test can hold its answers back to see what
// queues up behind an exchange in flight.
namespace corvane::tray::testing {

// Whether the condition came to hold within the limit, looked at every 20 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

class ScriptedTrayHost {
public:
    ScriptedTrayHost(const std::string& pipe_name, host::Reply reply);
    ~ScriptedTrayHost();

    void set_reply(host::Reply reply);
    // The tags ("state", "forget", ...) of the commands taken so far, in order.
    std::vector<std::string> commands();
    // Takes connections but answers none until released.
    void hold();
    void release();

private:
    asio::awaitable<void> serve(platform::PipeListener listener);

    std::mutex mutex_;
    std::string reply_line_;            // guarded by mutex_
    std::vector<std::string> commands_;  // guarded by mutex_
    std::atomic<bool> held_{false};
    Runtime runtime_{RuntimeOptions{.name = "scripted-tray-host", .workers = 1}};  // last, so it ends first
};

}  // namespace corvane::tray::testing
