#pragma once

#include <cstddef>

// Counts the allocations through operator new of at least a size, made on the calling thread
// while one of these lives: what a test sees of the memory a piece of code takes afresh. This
// test program replaces the global operator new and delete for it (large_allocations.cpp).
namespace corvane::client::testing {

class LargeAllocations {
public:
    explicit LargeAllocations(std::size_t at_least);
    ~LargeAllocations();
    LargeAllocations(const LargeAllocations&) = delete;
    LargeAllocations& operator=(const LargeAllocations&) = delete;

    std::size_t count() const;
};

}  // namespace corvane::client::testing
