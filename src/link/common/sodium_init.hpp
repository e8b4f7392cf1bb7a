#pragma once

namespace corvane::link {

// Makes libsodium ready (once per process, from any thread) before any of its primitives runs.
// libsodium's set-up opens the system random source; if that fails the process stops.
void ensure_sodium();

// Stops the process with a fatal message.
[[noreturn]] void fatal_stop(const char* message);

}  // namespace corvane::link
