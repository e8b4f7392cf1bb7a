#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// One contiguous block of media bytes: room for `max_length` bytes, of which the first
// `current_length` hold data. Made without clearing its bytes: a decoder's output buffer is
// written whole before it is read, and a 4K picture is 12 MB.
class MediaBuffer {
public:
    explicit MediaBuffer(std::size_t max_length)
        : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(max_length)), max_length_(max_length) {}

    std::size_t max_length() const { return max_length_; }
    std::size_t current_length() const { return current_length_; }

    // Fails when the length is beyond the buffer's room.
    Status set_current_length(std::size_t length) {
        if (length > max_length_) {
            return fail("a buffer of {} bytes cannot hold {} bytes", max_length_, length);
        }
        current_length_ = length;
        return {};
    }

    // The whole room, for the writer.
    std::span<std::uint8_t> storage() { return {bytes_.get(), max_length_}; }
    // The bytes that hold data.
    std::span<const std::uint8_t> contents() const { return {bytes_.get(), current_length_}; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t max_length_;
    std::size_t current_length_ = 0;
};

// A media sample: one buffer (absent when whoever made the sample gave it none) and its time
// and duration in units of 100 nanoseconds.
struct MediaSample {
    std::optional<MediaBuffer> buffer{};
    std::int64_t time = 0;
    std::int64_t duration = 0;
};

}  // namespace corvane::platform
