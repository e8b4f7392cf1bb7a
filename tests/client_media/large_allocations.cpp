/*
 * Replaces the global operator new and delete with forms over malloc and free, and counts the
 * large requests in between. A LargeAllocations object sets the calling thread's threshold and
 * zeroes its count; its end switches counting off. The state belongs to the thread, not the
 * object, so two of them must not overlap on one thread, and a threshold of 0 counts nothing.
 */
#include "large_allocations.hpp"

#include <cstdlib>
#include <new>

namespace corvane::client::testing {
namespace {

// Per thread, so that other threads' allocations (the test framework's, a library's workers')
// never count.
thread_local std::size_t counting_from = 0;  // 0: not counting
thread_local std::size_t counted = 0;

void* allocate(std::size_t size) {
    if (counting_from != 0 && size >= counting_from) ++counted;
    // malloc(0) may return null, which would look like a failure, so one byte is asked for.
    if (void* bytes = std::malloc(size == 0 ? 1 : size)) return bytes;
    throw std::bad_alloc();
}

}  // namespace

LargeAllocations::LargeAllocations(std::size_t at_least) {
    counting_from = at_least;
    counted = 0;
}

LargeAllocations::~LargeAllocations() { counting_from = 0; }

std::size_t LargeAllocations::count() const { return counted; }

}  // namespace corvane::client::testing

void* operator new(std::size_t size) { return corvane::client::testing::allocate(size); }
void* operator new[](std::size_t size) { return corvane::client::testing::allocate(size); }
// This form must report failure as null, so the exception stops here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return corvane::client::testing::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* bytes) noexcept { std::free(bytes); }
void operator delete[](void* bytes) noexcept { std::free(bytes); }
void operator delete(void* bytes, std::size_t) noexcept { std::free(bytes); }
void operator delete[](void* bytes, std::size_t) noexcept { std::free(bytes); }
void operator delete(void* bytes, const std::nothrow_t&) noexcept { std::free(bytes); }
void operator delete[](void* bytes, const std::nothrow_t&) noexcept { std::free(bytes); }
