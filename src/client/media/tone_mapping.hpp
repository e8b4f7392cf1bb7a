#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/media_sample.hpp"
#include "media/picture_layout.hpp"

// HDR10 pictures (P010, PQ, BT.2020 colours) made into 8-bit sRGB RGBA for an ordinary screen:
// PQ to linear light through one table, BT.2020 to BT.709 primaries, then a tone curve that
// leaves levels up to 0.8 of the reference white alone and rolls brighter ones off toward 1, with
// the sRGB encoding, through a second table.
namespace corvane::client {

inline constexpr std::size_t kPqLinearEntries = 4096;
// 8192 levels from 0 to 1 in steps of 1/8191, then levels above 1 in steps of 1/16 up to 50.
inline constexpr std::size_t kDisplayEntries = 8976;

struct ToneTables {
    // Linear light of a 12-bit PQ code; 1.0 is 203 cd/m², the HDR reference white.
    std::array<float, kPqLinearEntries> pq_linear{};
    // The display byte of a linear-light level.
    std::array<std::uint8_t, kDisplayEntries> display{};
    // The picture's range, copied from its layout at every call.
    bool full_range = false;
};

// Built once per decoder: the powers and exponentials are evaluated here and never per pixel.
std::unique_ptr<ToneTables> build_tone_tables();

// How many threads tone-map one picture: the processor count the system reports, at most 8,
// or 4 when it reports none (0).
unsigned tone_map_workers(unsigned reported_processors);

// Rows each worker converts: the height shared out, rounded up to an even number, at least 2.
std::uint32_t tone_map_rows_per_chunk(std::uint32_t height, unsigned workers);

// A P010 PQ picture as RGBA of the visible size, written into `rgba` (PictureLayout::rgba_size
// bytes, every one of them). The tables are built into the empty slot the first time, and kept
// there for the decoder's later pictures.
Status tone_map_p010(const PictureLayout& layout, std::unique_ptr<ToneTables>& tables,
                     const platform::MediaSample& sample, std::span<std::uint8_t> rgba);

}  // namespace corvane::client
