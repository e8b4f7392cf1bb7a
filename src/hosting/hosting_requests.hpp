#pragma once

#include <memory>

#include "corvane/base/error.hpp"
#include "corvane/hosting/hosting_services.hpp"
#include "hosting_shared.hpp"

// Carrying out what the window asks of the host on this PC.
namespace corvane::hosting {

inline constexpr std::string_view kNoHost = "no host is running on this PC";
inline constexpr std::string_view kHostNotRunning = "the host on this PC is not running";
inline constexpr std::string_view kHostNotAnswering = "the host on this PC does not answer: it may be stopped or hung";

// On the window's thread: shows a pending kind's change at once, drops a request equal to one
// pending or a set-up while one runs, and says whether the request goes on the queue.
bool accept_hosting_request(HostingShared& shared, const HostingRequest& request);

// One command to the host; a reply with an error text becomes "the host said: {}".
Status send_hosting_command(const HostingServices& services, std::string_view pipe_name, const HostCommand& command);

// Carries one request out on the hosting thread. A request that it completed itself has been
// finished and polled; one handed to an elevated copy is finished by that copy's thread.
Status handle_hosting_request(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request);

// The hosting thread's work for one request: clear the last message, carry it out, and on an
// error finish it, poll and show the message.
void take_up_hosting_request(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request);

}  // namespace corvane::hosting
