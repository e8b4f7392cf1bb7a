#include "corvane/platform/process_memory.hpp"

#include <malloc.h>

namespace corvane::platform {

namespace {

// Measured over a hundred video sessions of `corvane run` (bench_host_memory): the default
// grew by 387 MB; one arena, or two with the free memory handed back after each session, grew
// by 20 to 30 MB in the first twenty and then stayed flat. Two keep the threads that allocate at
// once (capture, encoder, the runtime's workers) from all waiting on one lock.
constexpr int kArenas = 2;

}  // namespace

void settle_allocator_for_long_runs() { ::mallopt(M_ARENA_MAX, kArenas); }

void release_free_memory() { ::malloc_trim(0); }

std::optional<std::size_t> memory_in_use() {
    const struct mallinfo2 counts = ::mallinfo2();
    return counts.uordblks + counts.hblkhd;
}

}  // namespace corvane::platform
