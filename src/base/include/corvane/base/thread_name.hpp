#pragma once

// Names of the threads the program starts. Every thread it starts carries a name ("main",
// "corvane-link", ...): the system sees the first 15 bytes (Linux's limit), logs see it whole.

#include <functional>
#include <string>
#include <thread>

namespace corvane {

// Names the calling thread.
void set_thread_name(std::string name);

// The calling thread's name as last set, empty when it was never named.
const std::string& current_thread_name();

// Starts a thread that names itself and then runs `body`.
std::thread start_thread(std::string name, std::move_only_function<void()> body);

}  // namespace corvane
