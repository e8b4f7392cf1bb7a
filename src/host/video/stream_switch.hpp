#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <variant>

// A session's mailbox between the parties that want the stream changed (control-message
// handlers, the supervisor, display switching) and the session's pipeline thread, which alone
// builds and rebuilds the stream. Each request gets a numbered ticket; the pipeline thread always
// takes the newest unfinished ticket with every bit asked since it last looked, so requests made
// while it is busy merge into one and it never works through a backlog.
namespace corvane::host {

// Request bits; every other bit of a request is ignored.
inline constexpr std::uint32_t SWITCH_REBUILD = 0x1;  // build the stream anew from the settings
inline constexpr std::uint32_t SWITCH_SEND_STREAM = 0x100;  // send the rebuilt stream's description
inline constexpr std::uint32_t SWITCH_SEND_DISPLAYS = 0x10000;  // send the display list afterwards
inline constexpr std::uint32_t kRebuildAndSend = SWITCH_REBUILD | SWITCH_SEND_STREAM;

// The newest ticket and the bits merged into it, as the pipeline thread takes them.
struct SwitchTicket {
    std::uint64_t ticket = 0;
    bool rebuild = false;
    bool send_stream = false;
    bool send_displays = false;

    friend bool operator==(const SwitchTicket&, const SwitchTicket&) = default;
};

// The mailbox was closed: the pipeline ends.
struct SwitchClosed {
    friend bool operator==(const SwitchClosed&, const SwitchClosed&) = default;
};

using SwitchRequest = std::variant<SwitchClosed, SwitchTicket>;

enum class SwitchOutcome : std::uint8_t {
    Failed = 0,
    Succeeded = 1,
    NoRebuild = 2,  // leaves the outcome of the last rebuild in place
};

class StreamSwitch {
public:
    StreamSwitch() = default;
    StreamSwitch(const StreamSwitch&) = delete;
    StreamSwitch& operator=(const StreamSwitch&) = delete;

    // Hands out the next ticket and wakes the pipeline. Works on a closed mailbox too: such a
    // ticket is never finished, and waiting on it returns false at once.
    std::uint64_t request_switch(std::uint32_t bits);
    // Some ticket is not finished yet.
    bool switch_pending() const;
    // The newest ticket handed out (0 before the first).
    std::uint64_t latest_switch() const;
    // Blocks until the ticket is finished or the mailbox closed; true when the ticket was
    // finished and the newest finished rebuild succeeded (not necessarily this ticket's own).
    bool wait_switch_done(std::uint64_t ticket) const;
    // The mailbox is closed, or a rebuild was asked after this ticket: work for it is pointless.
    bool switch_superseded(std::uint64_t ticket) const;

    // Pipeline thread only. Blocks until the mailbox is closed (Closed, even with unfinished
    // tickets) or a ticket is unfinished: then gives the newest ticket with the bits asked since
    // the last take, and clears them.
    SwitchRequest wait_switch_request();
    // Puts bits back for the next take without a ticket or a wake-up: the pipeline calls it just
    // before it waits again itself, when a newer ticket superseded the build it was doing.
    void add_switch_flags(std::uint32_t bits);
    // Finishes every ticket up to this one, releasing their waiters with one outcome.
    void finish_switch(std::uint64_t ticket, SwitchOutcome outcome);
    // Closes the mailbox for good and releases every waiter. May be called more than once.
    void close_switch();

private:
    void merge_bits(std::uint32_t bits);
    // Raises the wake word and wakes every sleeper on it.
    void wake_all();
    // Sleeps until the wake word moves on from `seen`, the value read under the lock together
    // with the condition that did not hold: a change made between that check and the sleep
    // raises the word first, so the sleep returns at once and no wake-up is lost.
    void sleep_from(std::uint32_t seen) const;

    mutable std::mutex lock_;  // guards every field below but wake_count_
    std::uint64_t requested_ = 0;
    std::uint64_t finished_ = 0;
    std::uint64_t last_rebuild_ = 0;
    bool rebuild_ = false;
    bool send_stream_ = false;
    bool send_displays_ = false;
    bool succeeded_ = false;
    bool closed_ = false;
    std::atomic<std::uint32_t> wake_count_{0};
};

}  // namespace corvane::host
