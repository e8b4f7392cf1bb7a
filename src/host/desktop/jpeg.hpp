#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"

// JPEG files of small RGB pictures (window and display previews).
namespace corvane::host {

inline constexpr int kJpegQuality = 60;

// `rgb`: 3 bytes a pixel (R, G, B), rows from the top, no gap between rows. Errors: "JPEG encoding
// failed" with the encoder's reason.
Result<std::vector<std::uint8_t>> encode_jpeg_at(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                 std::uint32_t height, int quality);

// At quality 60.
Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                              std::uint32_t height);

// The first of qualities 60, 45, 30 and 15 whose file is at most `budget` bytes; when none is,
// the quality-15 file if it is at most `cap` bytes. None when nothing fits or encoding fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg_within(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                            std::uint32_t height, std::size_t budget,
                                                            std::size_t cap);

}  // namespace corvane::host
