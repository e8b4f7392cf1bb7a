#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Sequence parameter sets of HEVC written out field by field from the standard's syntax (up to
// the conformance window, then a few bits of the rest), for tests of what reads their picture size.
namespace corvane::test {

struct SpsFields {
    std::uint32_t width = 64;
    std::uint32_t height = 64;
    std::uint32_t chroma_format = 1;  // 4:2:0
    bool separate_planes = false;     // with 4:4:4 only
    struct Window {
        std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    };
    std::optional<Window> window{};
    std::uint32_t sub_layers = 0;  // sps_max_sub_layers_minus1
    std::uint32_t layer = 0;       // nuh_layer_id
};

class SpsBitWriter {
public:
    void bits(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) bit((value >> i) & 1);
    }
    void exp_golomb(std::uint32_t value) {
        const std::uint64_t coded = std::uint64_t{value} + 1;
        unsigned length = 0;
        while ((coded >> length) > 1) ++length;
        bits(0, length);
        bits(coded, length + 1);
    }
    // The bytes with rbsp stop bit and padding, 03 put after every 00 00 that comes before a byte
    // of 0 to 3.
    std::vector<std::uint8_t> finish() {
        bit(1);
        while (count_ % 8 != 0) bit(0);
        std::vector<std::uint8_t> out;
        unsigned zeros = 0;
        for (const std::uint8_t byte : bytes_) {
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(std::uint64_t value) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (value) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
        ++count_;
    }
    std::vector<std::uint8_t> bytes_;
    std::size_t count_ = 0;
};

// The whole NAL unit: its two-byte header (type 33), then the set.
inline std::vector<std::uint8_t> sequence_parameter_set(const SpsFields& fields) {
    SpsBitWriter writer;
    writer.bits(0, 4);                // sps_video_parameter_set_id
    writer.bits(fields.sub_layers, 3);
    writer.bits(1, 1);                // sps_temporal_id_nesting_flag
    // profile_tier_level: Main profile, level 4.1; every sub-layer with profile and level.
    writer.bits(0, 2);
    writer.bits(0, 1);
    writer.bits(1, 5);
    writer.bits(0x60000000, 32);      // compatible with Main and Main 10
    writer.bits(0b1001, 4);           // progressive, frame only
    writer.bits(0, 43);
    writer.bits(0, 1);
    writer.bits(123, 8);              // general_level_idc
    for (std::uint32_t i = 0; i < fields.sub_layers; ++i) writer.bits(0b11, 2);
    if (fields.sub_layers > 0) writer.bits(0, 2 * (8 - fields.sub_layers));
    for (std::uint32_t i = 0; i < fields.sub_layers; ++i) {
        writer.bits(0x01, 8);
        writer.bits(0x60000000, 32);
        writer.bits(0, 48);
        writer.bits(90, 8);
    }
    writer.exp_golomb(0);             // sps_seq_parameter_set_id
    writer.exp_golomb(fields.chroma_format);
    if (fields.chroma_format == 3) writer.bits(fields.separate_planes ? 1 : 0, 1);
    writer.exp_golomb(fields.width);
    writer.exp_golomb(fields.height);
    writer.bits(fields.window ? 1 : 0, 1);
    if (fields.window) {
        writer.exp_golomb(fields.window->left);
        writer.exp_golomb(fields.window->right);
        writer.exp_golomb(fields.window->top);
        writer.exp_golomb(fields.window->bottom);
    }
    writer.exp_golomb(0);             // bit_depth_luma_minus8
    writer.exp_golomb(0);             // bit_depth_chroma_minus8
    std::vector<std::uint8_t> unit{static_cast<std::uint8_t>(33 << 1 | fields.layer >> 5),
                                   static_cast<std::uint8_t>((fields.layer & 31) << 3 | 1)};
    const auto body = writer.finish();
    unit.insert(unit.end(), body.begin(), body.end());
    return unit;
}

}  // namespace corvane::test
