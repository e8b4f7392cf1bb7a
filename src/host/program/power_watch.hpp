#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/process_watch.hpp"
#include "program/host_link_port.hpp"
#include "session/keep_awake.hpp"

// What ties a running host to the PC's power and to the service that started it: the
// keep-awake thread, the suspend and resume notices, and the watch on the service's process.
namespace corvane::host {

// A notice that the count of live sessions changed; it carries nothing.
struct AwakeNotice {};

// Starts "corvane-awake" once per process: the first call makes the notice channel, gives its
// sending side to the sessions' keep-awake state and starts the thread (not joined); a later
// call finds the sender set and starts nothing. A thread that cannot start is not reported.
void spawn_awake_thread();

// The thread's body: asks the system to keep the PC from sleeping on its own, with the display
// on too while `sessions` counts a live session, again after every notice; returns when every
// sending side is gone. A refusal is logged and the next notice tries again.
void keep_awake_thread_main(Receiver<AwakeNotice> notices, const KeepAwake& sessions);

// How long the system's thread is held after the word that the PC goes to sleep, so that the
// link host can leave the service's room first.
inline constexpr std::chrono::milliseconds kSleepPause{300};

// The link host hears that the PC goes to sleep (true) or woke (false); the calling thread then
// waits `pause` before the PC may sleep.
void power_notice_callback(HostLinkPort& link, bool going_to_sleep, std::chrono::milliseconds pause = kSleepPause);

// The broadcast types of the suspend and resume notices: going to sleep for PBT_APMSUSPEND,
// woke for PBT_APMRESUMESUSPEND and PBT_APMRESUMEAUTOMATIC, nothing for the others. Never throws:
// a failure ends the process rather than cross into the system.
void power_notify_callback(HostLinkPort& link, std::uint32_t type) noexcept;

// Registers for the suspend and resume notices for the life of the process, holding the link
// host; a refusal is logged with the system's status and the host runs on without them.
void register_power_notifications(std::shared_ptr<HostLinkPort> link);

// How the watch ends the process; std::_Exit outside tests.
using EndProcess = std::function<void(int code)>;

// Opens the service's process and starts "corvane-service-watch" (not joined), which ends this
// whole process with exit code 1 as soon as the service's process has ended. Fails with "the
// service that started this host is gone" over the system's error when the process cannot be
// opened, or with the thread's error.
Status start_service_watch(platform::ProcessId service, EndProcess end_process = {});

// The watch's body: waits for the process's end, logs "the service that started this host is
// gone: ending" and ends the process with code 1. Returns only when `end_process` does.
void watch_service_process(const platform::ProcessWatch& service, const EndProcess& end_process);

}  // namespace corvane::host
