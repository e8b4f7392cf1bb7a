#include "corvane/protocol/hevc_sps.hpp"

#include <vector>

namespace corvane::protocol {
namespace {

constexpr std::uint8_t kSequenceParameterSet = 33;
// A profile_tier_level's general part before the level, and a sub-layer's profile part.
constexpr unsigned kProfileBits = 88;
constexpr unsigned kLevelBits = 8;
// profile_tier_level keeps room for eight sub-layers; a stream has seven at most.
constexpr unsigned kSubLayerSlots = 8;
constexpr unsigned kMostSubLayers = 7;

// The payload's bits, big end first, with the emulation prevention bytes (the 03 of 00 00 03)
// taken out.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> payload) {
        bytes_.reserve(payload.size());
        unsigned zeros = 0;
        for (const std::uint8_t byte : payload) {
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }

    // u(n), n at most 32; none past the end.
    std::optional<std::uint32_t> bits(unsigned count) {
        if (count > 32 || position_ + count > bytes_.size() * 8) return std::nullopt;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i, ++position_) {
            value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
        }
        return static_cast<std::uint32_t>(value);
    }

    bool skip(unsigned count) {
        if (position_ + count > bytes_.size() * 8) return false;
        position_ += count;
        return true;
    }

    // ue(v): up to 31 leading zeros (values to 2^32 - 2); none for more, or past the end.
    std::optional<std::uint32_t> exp_golomb() {
        unsigned zeros = 0;
        for (;;) {
            const auto bit = bits(1);
            if (!bit) return std::nullopt;
            if (*bit == 1) break;
            if (++zeros > 31) return std::nullopt;
        }
        const auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// profile_tier_level with its profile present, for `sub_layers` sub-layers beside the first.
bool skip_profile_tier_level(BitReader& reader, unsigned sub_layers) {
    if (!reader.skip(kProfileBits + kLevelBits)) return false;
    bool profile_present[kSubLayerSlots] = {};
    bool level_present[kSubLayerSlots] = {};
    for (unsigned i = 0; i < sub_layers; ++i) {
        const auto profile = reader.bits(1);
        const auto level = reader.bits(1);
        if (!profile || !level) return false;
        profile_present[i] = *profile != 0;
        level_present[i] = *level != 0;
    }
    if (sub_layers > 0 && !reader.skip(2 * (kSubLayerSlots - sub_layers))) return false;
    for (unsigned i = 0; i < sub_layers; ++i) {
        if (profile_present[i] && !reader.skip(kProfileBits)) return false;
        if (level_present[i] && !reader.skip(kLevelBits)) return false;
    }
    return true;
}

}  // namespace

bool is_sequence_parameter_set(std::span<const std::uint8_t> unit) {
    return unit.size() >= 2 && ((unit[0] >> 1) & 63) == kSequenceParameterSet;
}

std::optional<SequencePictureSize> sequence_picture_size(std::span<const std::uint8_t> unit) {
    if (!is_sequence_parameter_set(unit)) return std::nullopt;
    // Other layers' sets are laid out otherwise; no stream of ours has any.
    const unsigned layer = (unit[0] & 1u) << 5 | unit[1] >> 3;
    if (layer != 0) return std::nullopt;
    BitReader reader(unit.subspan(2));
    const auto parameter_set = reader.bits(4);
    const auto sub_layers = reader.bits(3);
    const auto nesting = reader.bits(1);
    if (!parameter_set || !sub_layers || !nesting || *sub_layers + 1 > kMostSubLayers) return std::nullopt;
    if (!skip_profile_tier_level(reader, *sub_layers)) return std::nullopt;
    const auto id = reader.exp_golomb();
    const auto chroma_format = reader.exp_golomb();
    if (!id || !chroma_format || *chroma_format > 3) return std::nullopt;
    bool separate_planes = false;
    if (*chroma_format == 3) {
        const auto separate = reader.bits(1);
        if (!separate) return std::nullopt;
        separate_planes = *separate != 0;
    }
    const auto width = reader.exp_golomb();
    const auto height = reader.exp_golomb();
    const auto windowed = reader.bits(1);
    if (!width || !height || !windowed) return std::nullopt;
    SequencePictureSize size{.coded_width = *width, .coded_height = *height, .width = *width, .height = *height};
    if (*windowed == 0) return size.width > 0 && size.height > 0 ? std::optional(size) : std::nullopt;

    const auto left = reader.exp_golomb();
    const auto right = reader.exp_golomb();
    const auto top = reader.exp_golomb();
    const auto bottom = reader.exp_golomb();
    if (!left || !right || !top || !bottom) return std::nullopt;
    // The window's offsets count chroma samples: two luma samples across in 4:2:0 and 4:2:2,
    // two down in 4:2:0.
    const bool chroma = !separate_planes && *chroma_format != 0;
    const std::uint64_t across = chroma && *chroma_format != 3 ? 2 : 1;
    const std::uint64_t down = chroma && *chroma_format == 1 ? 2 : 1;
    const std::uint64_t cut_width = across * (std::uint64_t{*left} + *right);
    const std::uint64_t cut_height = down * (std::uint64_t{*top} + *bottom);
    if (cut_width >= *width || cut_height >= *height) return std::nullopt;
    size.width = static_cast<std::uint32_t>(*width - cut_width);
    size.height = static_cast<std::uint32_t>(*height - cut_height);
    return size;
}

}  // namespace corvane::protocol
