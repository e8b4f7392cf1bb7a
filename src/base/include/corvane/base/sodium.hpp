#pragma once

namespace corvane {

// Makes libsodium ready (once per process, from any thread) before any of its primitives runs:
// its set-up opens the system random source. When that fails nothing secret can be made, and the
// process stops with a fatal message.
void ensure_sodium();

}  // namespace corvane
