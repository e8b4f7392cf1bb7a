/*
 * Turns an encoder's start-code stream into parameter sets plus a length-prefixed payload, and
 * turns those two parts back into a start-code stream. On the way out, `split_annexb` finds the
 * units as views and `split_encoded_frame` sorts them by type and copies them, so its result
 * doesn't depend on the input buffer. On the way back, `frame_to_annexb` walks the length prefixes
 * and writes a start code before each unit. No state is kept between calls.
 */
#include "corvane/protocol/hevc.hpp"

#include <cstring>

#include "corvane/base/big_endian.hpp"

namespace corvane::protocol {
namespace {

using namespace big_endian;

constexpr std::uint8_t kVps = 32;
constexpr std::uint8_t kSps = 33;
constexpr std::uint8_t kPps = 34;
constexpr std::uint8_t kAccessUnitDelimiter = 35;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

// Bits 1 to 6 of the first byte hold the type: 0x42 gives 33, an SPS. The unit must not be empty,
// which `split_annexb` ensures.
std::uint8_t nal_type(NalUnit unit) { return (unit[0] >> 1) & 63; }

// Types 16 to 23: broken-link, instantaneous-decoding-refresh and clean random-access pictures.
bool is_random_access(NalUnit unit) { return (unit[0] & 0x70) == 0x20; }

// The position of the 01 of the first start code whose 00 00 lies at or after `from`, or the
// input's size when there is none.
std::size_t find_start_code(std::span<const std::uint8_t> bytes, std::size_t from) {
    const std::uint8_t* data = bytes.data();
    // The 01 sits at least two bytes past `from`, so the look back at `at - 2` never reads before
    // `from`.
    std::size_t at = from + 2;
    while (at < bytes.size()) {
        const void* one = std::memchr(data + at, 1, bytes.size() - at);
        if (!one) break;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - data);
        if (data[at - 1] == 0 && data[at - 2] == 0) return at;
        // Neither of the two bytes after a non-start 01 can end a start code: 01 is not 00.
        at += 3;
    }
    return bytes.size();
}

void append_unit(std::vector<std::uint8_t>& out, NalUnit unit) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> bytes) {
    std::vector<NalUnit> units;
    std::size_t code = find_start_code(bytes, 0);
    while (code < bytes.size()) {
        const std::size_t begin = code + 1;
        // The search starts at `begin`, so a code found here is at least `begin + 2` and `code -
        // 2` below can't fall before `begin`.
        code = find_start_code(bytes, begin);
        // The next unit's start code (its 00 00) ends this one; trailing zeros go with it.
        std::size_t end = code < bytes.size() ? code - 2 : bytes.size();
        while (end > begin && bytes[end - 1] == 0) --end;
        if (end > begin) units.push_back(bytes.subspan(begin, end - begin));
    }
    return units;
}

SplitFrame split_encoded_frame(std::span<const std::uint8_t> access_unit) {
    const auto units = split_annexb(access_unit);
    SplitFrame frame;
    std::vector<NalUnit> vps, sps, pps;
    // Units don't overlap, so input size plus four bytes per unit is an upper bound and the
    // payload never reallocates.
    frame.payload.reserve(access_unit.size() + 4 * units.size());
    for (const NalUnit unit : units) {
        switch (nal_type(unit)) {
        case kAccessUnitDelimiter:
            break;
        case kVps:
            vps.push_back(unit);
            break;
        case kSps:
            sps.push_back(unit);
            break;
        case kPps:
            pps.push_back(unit);
            break;
        default:
            // One random-access unit marks the whole frame: first byte 0x26 is type 19, and 0x26 &
            // 0x70 is 0x20.
            frame.keyframe = frame.keyframe || is_random_access(unit);
            append_u32(frame.payload, static_cast<std::uint32_t>(unit.size()));
            frame.payload.insert(frame.payload.end(), unit.begin(), unit.end());
        }
    }
    frame.parameter_sets.reserve(vps.size() + sps.size() + pps.size());
    for (const auto* group : {&vps, &sps, &pps}) {
        for (const NalUnit unit : *group) {
            frame.parameter_sets.emplace_back(unit.begin(), unit.end());
        }
    }
    return frame;
}

std::optional<std::vector<std::uint8_t>> frame_to_annexb(
    std::span<const std::vector<std::uint8_t>> parameter_sets,
    std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    if (!frame_to_annexb(parameter_sets, payload, out)) return std::nullopt;
    return out;
}

bool frame_to_annexb(std::span<const std::vector<std::uint8_t>> parameter_sets, std::span<const std::uint8_t> payload,
                     std::vector<std::uint8_t>& out) {
    // Neither input may view `out`, since its old contents are dropped before they are read.
    out.clear();
    // Each payload length prefix becomes a start code of the same size.
    std::size_t size = payload.size();
    for (const auto& set : parameter_sets) size += sizeof kStartCode + set.size();
    out.reserve(size);
    for (const auto& set : parameter_sets) append_unit(out, set);

    std::size_t offset = 0;
    const auto ends_inside = [&out] {
        out.clear();
        return false;
    };
    while (offset < payload.size()) {
        // `offset` never passes the payload's size, so subtracting can't wrap, whereas adding an
        // untested length to `offset` could where `size_t` has 32 bits.
        if (payload.size() - offset < 4) return ends_inside();
        const std::size_t length = load_u32(payload.data() + offset);
        offset += 4;
        if (payload.size() - offset < length) return ends_inside();
        append_unit(out, payload.subspan(offset, length));
        offset += length;
    }
    return true;
}

}  // namespace corvane::protocol
