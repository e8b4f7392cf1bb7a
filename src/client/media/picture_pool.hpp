#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// The pictures the decoder thread hands the window: a full-size picture is megabytes, and at 60
// pictures a second fresh ones would cost the decoder thread a page fault for every 4 KiB and the
// clearing of bytes that the conversion writes anyway. So the decoder takes its pictures from a
// pool, and each goes back to it when the window is done with it, on whichever thread that is.
namespace corvane::client {

class PictureShelf;

// The bytes of one picture, made without clearing them (every byte is written before it is read).
// One taken from a pool goes back to it when it is dropped, also after the pool itself has gone.
class PictureBuffer {
public:
    PictureBuffer() = default;
    // A buffer of its own, of no pool.
    explicit PictureBuffer(std::size_t size);
    PictureBuffer(PictureBuffer&& other) noexcept;
    PictureBuffer& operator=(PictureBuffer&& other) noexcept;
    ~PictureBuffer();

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }
    std::uint8_t& operator[](std::size_t index) { return bytes_[index]; }
    std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }
    operator std::span<const std::uint8_t>() const { return {data(), size_}; }
    std::span<std::uint8_t> bytes() { return {data(), size_}; }

    // Equal bytes.
    friend bool operator==(const PictureBuffer& a, const PictureBuffer& b);

private:
    friend class PicturePool;
    PictureBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size, std::shared_ptr<PictureShelf> shelf);
    void give_back();

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::shared_ptr<PictureShelf> shelf_;
};

// Buffers of one size at a time: a take of another size (the stream changed its size) lets the
// spare ones of the old size go. At most `keep` spare buffers wait; more given back are freed.
class PicturePool {
public:
    explicit PicturePool(std::size_t keep = 4);

    // A spare buffer of that size, else a new one. Any thread.
    PictureBuffer take(std::size_t size);
    // How many buffers it has made so far.
    std::size_t made() const;

private:
    std::shared_ptr<PictureShelf> shelf_;
};

}  // namespace corvane::client
