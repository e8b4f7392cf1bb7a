/*
 * Copies 64 rows of the image into a spare buffer, compares them with the rows kept from the last
 * call, and then keeps the new ones. A change that lies wholly between the sampled rows goes
 * unnoticed.
 */
#include "video/image_change.hpp"

#include <cstring>

namespace corvane::host {
namespace {

constexpr std::uint32_t kSampledRows = 64;

}  // namespace

bool image_changed(Duplication& duplication, const platform::GraphicsTexture& image) {
    const auto& description = image.description();
    if (description.format != platform::TextureFormat::Bgra8 || description.height < kSampledRows) {
        // An empty sample differs from a filled one, so the next examined image counts as changed.
        duplication.previous_sample.clear();
        return true;
    }
    if (description.width != duplication.sample_width) {
        duplication.sample_width = description.width;
        duplication.previous_sample.clear();
    }
    const std::size_t row = std::size_t{description.width} * 4;
    auto& sample = duplication.spare_sample;
    sample.resize(row * kSampledRows);
    const auto bytes = image.bytes();
    for (std::uint32_t k = 0; k < kSampledRows; ++k) {
        // Takes the middle of each of 64 equal bands: for 1080 rows, k = 0 gives row 8 and k = 63
        // row 1071.
        const std::uint32_t y = description.height * (2 * k + 1) / (2 * kSampledRows);
        std::memcpy(sample.data() + k * row, bytes.data() + y * image.row_pitch(), row);
    }
    const bool changed = sample != duplication.previous_sample;
    // The buffers swap places, so that no round allocates.
    std::swap(duplication.previous_sample, duplication.spare_sample);
    return changed;
}

}  // namespace corvane::host
