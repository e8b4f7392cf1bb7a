/*
 * Writes length prefixes and rebuilds messages from a stream cut at arbitrary points. The reader
 * gathers four length bytes, then fills message_ up to expected_; this state lasts between calls,
 * so one reader must see one stream's bytes in order.
 */
#include "transport/control_frames.hpp"

#include <algorithm>
#include <utility>

#include "corvane/base/big_endian.hpp"

namespace corvane::link {

std::array<std::uint8_t, 4> control_length_prefix(std::uint32_t length) {
    std::array<std::uint8_t, 4> prefix;
    big_endian::store(prefix.data(), length);
    return prefix;
}

ControlReadStep ControlFrameReader::read(std::span<const std::uint8_t>& input) {
    if (refused_) {
        input = {};
        return ControlTooLarge{refused_length_};
    }
    if (header_size_ < header_.size()) {
        const std::size_t take = std::min(header_.size() - header_size_, input.size());
        std::copy_n(input.begin(), take, header_.begin() + header_size_);
        header_size_ += take;
        input = input.subspan(take);
        if (header_size_ < header_.size()) return ControlNeedMore{};
        const std::uint32_t length = big_endian::load_u32(header_.data());
        if (length > kMaxControlMessage) {
            refused_ = true;
            refused_length_ = length;
            return ControlTooLarge{length};
        }
        // One allocation per message, at its announced size.
        expected_ = length;
        message_.reserve(length);
    }
    // Bytes past this message stay in the input for the next call: 00 00 00 01 41 00 gives the
    // message 41 and leaves 00. A length of 0 completes at once with an empty message.
    const std::size_t take = std::min(expected_ - message_.size(), input.size());
    message_.insert(message_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (message_.size() < expected_) return ControlNeedMore{};
    // Makes the next call start at a new length.
    header_size_ = 0;
    expected_ = 0;
    return ControlMessage{std::exchange(message_, {})};
}

}  // namespace corvane::link
