/*
 * Keeps a picture in one zero-filled byte vector, sized from its description at construction.
 * Callers read and write it through spans, which stay valid while the texture lives because
 * nothing here resizes the vector.
 */
#pragma once

#include <vector>

#include "corvane/platform/graphics_texture.hpp"

namespace corvane::platform {

// A texture of the simulated devices: its rows in the process's memory, without padding.
class MemoryTexture final : public GraphicsTexture {
public:
    explicit MemoryTexture(const TextureDescription& description)
        : description_(description),
          row_pitch_(texture_row_bytes(description.width, description.format)),
          bytes_(row_pitch_ * texture_rows(description)) {}

    const TextureDescription& description() const override { return description_; }
    std::size_t row_pitch() const override { return row_pitch_; }
    std::span<std::uint8_t> bytes() override { return bytes_; }
    std::span<const std::uint8_t> bytes() const override { return bytes_; }

private:
    const TextureDescription description_;
    // Must stay declared before bytes_, whose size is computed from it.
    const std::size_t row_pitch_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace corvane::platform
