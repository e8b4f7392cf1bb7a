#pragma once

#include <cstddef>
#include <optional>

// How the process's memory allocator serves a host that runs for days and starts and ends a
// handful of threads with every session (pipeline, capture, encoder, cursor, blocking work).
namespace corvane::platform {

// Sets the allocator up for such a process; call it before the process starts its threads. On
// Linux glibc's malloc gives threads arenas of their own, up to eight a processor, and memory
// freed in the arena of a thread that ended stays with the process: the host grew by megabytes
// with every session. Its threads share two arenas instead.
void settle_allocator_for_long_runs();

// Hands the memory the allocator holds free back to the system, after a session's threads and
// buffers are gone.
void release_free_memory();

// The bytes the allocator has handed out and not had back (the process's live heap, large blocks
// included); none where the allocator does not tell.
std::optional<std::size_t> memory_in_use();

}  // namespace corvane::platform
