/*
 * Keeps returned picture buffers for reuse, so that a steady run of pictures of one size need not
 * allocate each time. A take pops a spare from the shelf or allocates a new buffer, and the buffer
 * carries a shared pointer to the shelf, through which its destructor or a move assignment returns
 * the bytes. The shelf therefore lives as long as the pool or the last buffer taken from it. Its
 * mutex lets takes and returns come from different threads.
 */
#include "media/picture_pool.hpp"

#include <algorithm>
#include <utility>

namespace corvane::client {

// The spare buffers, shared by the pool and every buffer taken from it.
class PictureShelf {
public:
    explicit PictureShelf(std::size_t keep) : keep_(keep) {}

    std::unique_ptr<std::uint8_t[]> take(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            // Dropping the spares on a new size keeps all of them at size_ bytes, so the pop below
            // needs no size check.
            if (size != size_) {
                spare_.clear();
                size_ = size;
            }
            if (!spare_.empty()) {
                auto bytes = std::move(spare_.back());
                spare_.pop_back();
                return bytes;
            }
            // Counted under the lock, while the allocation itself waits until the lock is
            // released.
            ++made_;
        }
        return std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }

    void give_back(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) {
        std::lock_guard lock(mutex_);
        // Bytes of an earlier size, or beyond keep_ spares, stay in the parameter and are freed
        // with it.
        if (size == size_ && spare_.size() < keep_) spare_.push_back(std::move(bytes));
    }

    std::size_t made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }

private:
    const std::size_t keep_;
    mutable std::mutex mutex_;  // guards the fields below; held for a few steps, never while allocating
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
    std::size_t made_ = 0;
};

PictureBuffer::PictureBuffer(std::size_t size)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

PictureBuffer::PictureBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size,
                             std::shared_ptr<PictureShelf> shelf)
    : bytes_(std::move(bytes)), size_(size), shelf_(std::move(shelf)) {}

PictureBuffer::PictureBuffer(PictureBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)), shelf_(std::move(other.shelf_)) {}

PictureBuffer& PictureBuffer::operator=(PictureBuffer&& other) noexcept {
    if (this == &other) return *this;
    // The bytes held so far must go back to their shelf first, because assigning over them would
    // free them.
    give_back();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    shelf_ = std::move(other.shelf_);
    return *this;
}

PictureBuffer::~PictureBuffer() { give_back(); }

void PictureBuffer::give_back() {
    // A moved-from buffer has neither shelf nor bytes and returns nothing; one made without a pool
    // is just freed below.
    if (shelf_ && bytes_) shelf_->give_back(std::move(bytes_), size_);
    bytes_.reset();
    shelf_.reset();
    size_ = 0;
}

bool operator==(const PictureBuffer& a, const PictureBuffer& b) {
    return std::ranges::equal(std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b));
}

PicturePool::PicturePool(std::size_t keep) : shelf_(std::make_shared<PictureShelf>(keep)) {}

PictureBuffer PicturePool::take(std::size_t size) { return PictureBuffer(shelf_->take(size), size, shelf_); }

std::size_t PicturePool::made() const { return shelf_->made(); }

}  // namespace corvane::client
