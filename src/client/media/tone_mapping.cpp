/*
 * Converts P010 pictures through two lookup tables, leaving only arithmetic and lookups per pixel.
 * tone_map_p010 checks the sample and the target, fills the tables if the slot is empty, cuts the
 * visible rows into chunks and runs tone_map_rows on each chunk in its own thread. The threads
 * share the source and the tables, which nothing writes while they run, and each writes its own
 * rows of the output, so no lock is needed.
 */
#include "media/tone_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "corvane/base/log.hpp"

namespace corvane::client {
namespace {

constexpr unsigned kMaxWorkers = 8;
constexpr unsigned kWorkersWhenUnknown = 4;

// SMPTE ST 2084.
constexpr double kInverseM2 = 0.012683313515655966;  // 1 / (2523 / 4096 × 128)
constexpr double kInverseM1 = 6.277394636015326;     // 1 / (2610 / 16384)
constexpr double kC1 = 0.8359375;
constexpr double kC2 = 18.8515625;
constexpr double kC3 = 18.6875;
constexpr double kPeakNits = 10000.0;
constexpr double kReferenceWhiteNits = 203.0;

constexpr std::size_t kUnitLevels = 8191;  // display entries 0 to 8191 cover the levels 0 to 1
// The inverse of the 16 in display_index: the table is filled and looked up with the same step, so
// both must change together, and kDisplayEntries with them.
constexpr float kOverUnitStep = 0.0625f;
// The highest PQ code is 10000 / 203 ≈ 49.26, just below this cap; the change of primaries can go
// above it, and display_index clamps there.
constexpr float kLevelCap = 50.0f;
constexpr float kKnee = 0.8f;

float pq_to_linear(std::size_t code) {
    const double x = std::min(1.0, static_cast<double>(code) / 4095.0);
    const double p = std::pow(x, kInverseM2);
    // The max keeps a negative base out of pow, which would return NaN. Code 4095 gives (1 -
    // 0.8359375) / (18.8515625 - 18.6875) = 1, the full 10000 nits.
    const double linear = std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), kInverseM1);
    return static_cast<float>(linear * kPeakNits / kReferenceWhiteNits);
}

std::uint8_t display_byte(float level) {
    const float w = 1.0f - kKnee;
    // The exponential part has slope 1 at the knee, so the two parts join without a corner. Level
    // 1 becomes 0.8 + 0.2 × (1 - 1/e) ≈ 0.926, which encodes to byte 247.
    const float toned = level <= kKnee ? level : kKnee + w * (1.0f - std::exp(-(level - kKnee) / w));
    const double t = toned;
    const double encoded = t <= 0.0031308 ? 12.92 * t : 1.055 * std::pow(t, 1.0 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::clamp(std::round(255.0 * encoded), 0.0, 255.0));
}

std::size_t display_index(float value) {
    // Negative levels, from colours outside BT.709, go to entry 0. Level 2 gives 8191 + 16 = 8207,
    // the entry filled for 1 + 16 × 0.0625 = 2.
    const std::size_t index =
        value <= 1.0f ? static_cast<std::size_t>(std::max(value, 0.0f) * static_cast<float>(kUnitLevels))
                      : kUnitLevels + static_cast<std::size_t>((std::min(value, kLevelCap) - 1.0f) * 16.0f);
    return std::min(index, kDisplayEntries - 1);
}

struct Source {
    const std::uint8_t* luma;
    const std::uint8_t* chroma;
    std::size_t stride;
};

// P010 keeps its ten bits at the top of a little-endian 16-bit word: bytes 0x00 0x10 make 0x1000,
// which shifts down to 64.
std::uint32_t ten_bits(const std::uint8_t* word) {
    return (static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8) >> 6;
}

void tone_map_rows(const Source& source, const ToneTables& tables, std::size_t width, std::size_t first,
                   std::size_t end, std::uint8_t* rgba) {
    // In limited range black is 64 and white 940, so 940 reads as 876 / 876 = 1.
    const float luma_offset = tables.full_range ? 0.0f : 64.0f;
    const float luma_span = tables.full_range ? 1023.0f : 876.0f;
    const float chroma_span = tables.full_range ? 1023.0f : 896.0f;
    const auto linear = [&tables](float value) {
        return tables.pq_linear[static_cast<std::size_t>(std::clamp(value, 0.0f, 1.0f) * 4095.0f)];
    };
    for (std::size_t y = first; y < end; ++y) {
        const std::uint8_t* luma = source.luma + y * source.stride;
        const std::uint8_t* chroma = source.chroma + (y / 2) * source.stride;
        std::uint8_t* out = rgba + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const float yp = (static_cast<float>(ten_bits(luma + 2 * x)) - luma_offset) / luma_span;
            // One four-byte pair of Cb and Cr serves two columns and two rows: columns 4 and 5
            // both read at offset 8.
            const float cb = (static_cast<float>(ten_bits(chroma + (x / 2) * 4)) - 512.0f) / chroma_span;
            const float cr = (static_cast<float>(ten_bits(chroma + (x / 2) * 4 + 2)) - 512.0f) / chroma_span;
            const float r = linear(yp + 1.4746f * cr);
            const float g = linear(yp - 0.16455f * cb - 0.57135f * cr);
            const float b = linear(yp + 1.8814f * cb);
            out[4 * x] = tables.display[display_index(1.6605f * r - 0.5876f * g - 0.0728f * b)];
            out[4 * x + 1] = tables.display[display_index(-0.1246f * r + 1.1329f * g - 0.0083f * b)];
            out[4 * x + 2] = tables.display[display_index(-0.0182f * r - 0.1006f * g + 1.1187f * b)];
            out[4 * x + 3] = 255;
        }
    }
}

}  // namespace

std::unique_ptr<ToneTables> build_tone_tables() {
    auto tables = std::make_unique<ToneTables>();
    for (std::size_t i = 0; i < kPqLinearEntries; ++i) tables->pq_linear[i] = pq_to_linear(i);
    for (std::size_t i = 0; i + 1 < kDisplayEntries; ++i) {
        const float level = i <= kUnitLevels
                                ? static_cast<float>(i) / static_cast<float>(kUnitLevels)
                                : 1.0f + static_cast<float>(i - kUnitLevels) * kOverUnitStep;
        tables->display[i] = display_byte(level);
    }
    tables->display[kDisplayEntries - 1] = 255;
    return tables;
}

unsigned tone_map_workers(unsigned reported_processors) {
    if (reported_processors == 0) return kWorkersWhenUnknown;
    return std::min(reported_processors, kMaxWorkers);
}

std::uint32_t tone_map_rows_per_chunk(std::uint32_t height, unsigned workers) {
    // `workers` must be at least 1. For 1080 rows and 8 workers the share is 135, rounded up to
    // 136: seven chunks of 136 rows and a last one of 128.
    const std::uint32_t shared = (height + workers - 1) / workers;
    return std::max<std::uint32_t>(2, (shared + 1) / 2 * 2);
}

Status tone_map_p010(const PictureLayout& layout, std::unique_ptr<ToneTables>& tables,
                     const platform::MediaSample& sample, std::span<std::uint8_t> rgba) {
    const auto bytes = visible_picture_bytes(layout, sample, PictureUse::P010);
    if (!bytes) return fail(bytes.error());
    if (auto room = check_rgba_room(layout, rgba); !room) return room;
    if (!tables) tables = build_tone_tables();
    tables->full_range = layout.full_range;

    const std::size_t width = layout.visible_width;
    const std::size_t height = layout.visible_height;
    // The chroma plane starts after the decoded rows, not the visible ones: 1080 visible rows
    // decoded as 1088 put it 1088 strides in.
    const Source source{bytes->data(), bytes->data() + std::size_t{layout.stride} * layout.decoded_height,
                        layout.stride};
    const std::size_t rows = tone_map_rows_per_chunk(layout.visible_height,
                                                     tone_map_workers(std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (std::size_t first = 0; first < height; first += rows) {
        const std::size_t end = std::min(height, first + rows);
        try {
            workers.emplace_back(tone_map_rows, std::cref(source), std::cref(*tables), width, first, end, rgba.data());
        } catch (const std::system_error& error) {
            log::error("corvane::client", "tone mapping: could not start a worker thread: {}", error.what());
            std::abort();
        }
    }
    // The threads hold references to `source` and the tables and write into `rgba`, so none may
    // outlive this call.
    for (std::thread& worker : workers) worker.join();
    return {};
}

}  // namespace corvane::client
