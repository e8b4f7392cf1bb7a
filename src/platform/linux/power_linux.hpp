#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/platform/power.hpp"

// The Linux layer's power: execution states recorded with the thread that asked, suspend and
// resume broadcasts sent by tests to the handlers registered in this process.
namespace corvane::platform {

struct ExecutionStateCall {
    std::string thread;  // the calling thread's name
    std::uint32_t flags = 0;
    friend bool operator==(const ExecutionStateCall&, const ExecutionStateCall&) = default;
};

struct PowerRecord {
    std::vector<ExecutionStateCall> execution_states{};  // in order, refused ones included
    bool refuse_execution_state = false;                 // as a system that will not keep awake
    std::uint32_t registration_status = 0;               // what registering gives; 0 accepts
    std::size_t handlers = 0;                            // handlers registered
};

PowerRecord read_power_record();
// Sets what the next calls meet; the registered handlers stay.
void set_power_behaviour(bool refuse_execution_state, std::uint32_t registration_status);
// Forgets the recorded calls.
void clear_power_record();

// Calls every registered handler with the type, on the calling thread, as the system does on
// one of its own.
void send_power_broadcast(std::uint32_t type);

}  // namespace corvane::platform
