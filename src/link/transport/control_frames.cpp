#include "transport/control_frames.hpp"

#include <algorithm>
#include <utility>

namespace corvane::link {

std::array<std::uint8_t, 4> control_length_prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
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
        const std::uint32_t length = static_cast<std::uint32_t>(header_[0]) << 24 |
                                     static_cast<std::uint32_t>(header_[1]) << 16 |
                                     static_cast<std::uint32_t>(header_[2]) << 8 | header_[3];
        if (length > kMaxControlMessage) {
            refused_ = true;
            refused_length_ = length;
            return ControlTooLarge{length};
        }
        // One allocation per message, at its announced size.
        expected_ = length;
        message_.reserve(length);
    }
    const std::size_t take = std::min(expected_ - message_.size(), input.size());
    message_.insert(message_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (message_.size() < expected_) return ControlNeedMore{};
    header_size_ = 0;
    expected_ = 0;
    return ControlMessage{std::exchange(message_, {})};
}

}  // namespace corvane::link
